/*
 * Builds the startup context and draws the default window icon. The steps run in order:
 * configuration, package information, permission catalogue, then the policy resolved against that
 * catalogue. The first failure ends the work and returns its message instead of a partial context.
 */
#include "app/context/policy/app_context.hpp"

namespace mivo::context {
namespace {

constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
    // A light ring on the pages' dark background.
    std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
    for (std::uint32_t y = 0; y < kIconSide; ++y) {
        for (std::uint32_t x = 0; x < kIconSide; ++x) {
            // The centre lies between pixels, at 15.5, so coordinates are doubled to stay whole: x
            // = 0 gives -31 and x = 31 gives 31.
            int dx = int(x) * 2 - 31, dy = int(y) * 2 - 31;
            int d2 = dx * dx + dy * dy;
            // Radii are doubled too: the ring spans 9 to 13 pixels from the centre and the dot
            // reaches 4. Pixel (26, 15) gives 21 * 21 + 1 = 442, between 324 and 676, so it is on
            // the ring.
            bool ring = d2 >= 18 * 18 && d2 <= 26 * 26;
            bool dot = d2 <= 8 * 8;
            std::size_t i = (y * kIconSide + x) * 4;
            if (ring || dot) {
                px[i] = 0xF2, px[i + 1] = 0xA6, px[i + 2] = 0x5A;
            } else {
                px[i] = 0x1C, px[i + 1] = 0x1B, px[i + 2] = 0x19;
            }
            px[i + 3] = 255;
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon() { return kIcon; }

Result<AppContext> generate_app_context(const ui::UiFiles& files) {
    AppContext ctx;
    ctx.config = make_app_configuration();
    std::string error;
    if (!make_package_information(ctx.package, error)) return fail(error);
    auto catalogue = make_permission_catalogue();
    auto policy = resolve_builtin_policy(catalogue);
    if (!policy) return fail(policy.error());
    // The policy must be resolved before this line, because the catalogue it is resolved against
    // is moved away here.
    ctx.gate = std::make_shared<PolicyGate>(std::move(catalogue), std::move(*policy));
    // Only the address is kept, so `files` must outlive the context.
    ctx.ui_files = &files;
    return ctx;
}

}  // namespace mivo::context
