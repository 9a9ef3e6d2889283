#pragma once
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>

namespace mivo::tray {

// What the program knows of the tray host: nothing until the session bus has answered whether the
// host's name has an owner, then each change of its owner as the bus announces it. The line that
// says there is no host goes out only once the bus has said so (a question that timed out on a busy
// bus is asked again, and tells nothing); a host that comes after that line is said too. A host that
// leaves is said a second later, unless the bus has closed meanwhile: at a log-out the host and then
// the bus itself go, and the program ends with them. Runs on the GTK thread (the answers land in the
// default main context); `known` is read from any thread.
class HostWatch : public std::enable_shared_from_this<HostWatch> {
public:
    // Whether a host owns the name; none until the bus has answered.
    std::optional<bool> known();
    // Once, on the GTK thread: listens for the host's name changing hands, then asks who has it.
    void start(GDBusConnection* on);
    void stop();

private:
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
    static constexpr int kAsks = 4;  // a question that failed is asked again, at most this often
    static constexpr guint kLeftGraceMs = 1000;
    struct Ask {
        std::weak_ptr<HostWatch> watch;
        int left;
    };

    void note(bool now);
    void tell_none();
    void forget_left_timer();
    void ask(int left);
    static gboolean on_left_grace(gpointer data);
    // The owner changed: a new one is a host, none is none.
    static void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                         gpointer data);
    static void on_answer(GObject* source, GAsyncResult* result, gpointer data);

    std::mutex lock_;
    std::optional<bool> present_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    GCancellable* cancel_ = nullptr;
    bool told_none_ = false, told_arrival_ = false;
    bool seen_ = false;     // a host answered once
    guint left_timer_ = 0;  // the wait before a host's leaving is said
};

}  // namespace mivo::tray
