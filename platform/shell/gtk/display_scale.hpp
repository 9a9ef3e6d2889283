// The scale factor of a monitor as the program counts it (its DPI divided by 96), from what GDK 3
// says: a whole window scale (physical pixels per GDK unit, GDK_SCALE or the desktop's setting) and
// the font resolution in GDK units (Xft.dpi or the XSETTINGS DPI, times GDK_DPI_SCALE). A desktop
// set to 150 % shows as window scale 1 with resolution 144, or window scale 2 with resolution 72.
// WebKit zooms its pages by resolution / 96, so one CSS pixel of a page is one logical pixel here.
#pragma once
#include <cmath>
#include <cstdint>

namespace mivo::shell {

struct DisplayScale {
    int window_scale = 1;      // gdk_window / gdk_monitor scale factor
    double resolution = 96.0;  // gdk_screen_get_resolution: dots per inch in GDK units, <= 0 when unknown

    // GDK units per logical pixel.
    double gdk_per_logical() const {
        return std::isfinite(resolution) && resolution > 0 ? resolution / 96.0 : 1.0;
    }
    // Physical pixels per logical pixel: the monitor's DPI divided by 96.
    double factor() const { return (window_scale > 0 ? window_scale : 1) * gdk_per_logical(); }

    // A pointer coordinate in the server's pixels as GDK hands it over and the program takes it
    // back: GDK reports whole GDK units (rounded, halves away from zero), the program multiplies by
    // the window scale. So at window scale 2 a pointer on pixel 101 reads 102.
    std::int32_t pointer_through_gdk(std::int32_t server) const {
        const int s = window_scale > 0 ? window_scale : 1;
        return std::int32_t(std::lround(double(server) / s) * s);
    }
};

}  // namespace mivo::shell
