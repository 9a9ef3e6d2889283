/*
 * Opens and closes the shared PulseAudio connection and turns the library's error codes into ours.
 * connect() starts the main loop's thread, asks for the context and sleeps on cv_ until on_state
 * reports how it went, then subscribes to the server's news, which on_event passes on to the
 * listeners. Both callbacks run with the main loop's lock held and take m_ or listeners_m_ inside
 * it, so code that holds one of those must not then ask for the main loop's lock.
 */
#include "platform/audio/linux/pulse_connection.hpp"

namespace mivo::audio::linux_audio {

// Call it with the main loop's lock held and before another request: the code read is the
// context's last error. PA_ERR_NOENTITY, for one, becomes no_device; a code without a case stays
// failed.
Error refusal(pa_context* ctx, std::string_view what) {
    const int e = pa_context_errno(ctx);
    Error::Kind kind = Error::Kind::failed;
    switch (e) {
        case PA_ERR_ACCESS: kind = Error::Kind::denied; break;
        case PA_ERR_NOENTITY: kind = Error::Kind::no_device; break;
        case PA_ERR_NOTSUPPORTED: kind = Error::Kind::unsupported; break;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_KILLED: kind = Error::Kind::unreachable; break;
        default: break;
    }
    return Error{kind, std::string(what) + ": " + pa_strerror(e)};
}

std::unexpected<Error> lost_server() {
    return fail_with(Error::Kind::unreachable, "the connection to PulseAudio is lost");
}

std::unexpected<Error> device_not_there() {
    return fail_with(Error::Kind::device_gone, "the device is no longer there");
}

Pulse::~Pulse() {
    if (ml_) {
        pa_threaded_mainloop_lock(ml_);
        if (ctx_) {
            // Disconnecting changes the context's state and would call on_state on an object that
            // is being destroyed, so both callbacks are cleared first.
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        // pa_threaded_mainloop_stop waits for the loop's thread, which needs this lock to finish.
        pa_threaded_mainloop_unlock(ml_);
        pa_threaded_mainloop_stop(ml_);
        pa_threaded_mainloop_free(ml_);
    }
}

Result<std::shared_ptr<Pulse>> Pulse::connect(Nanos limit) {
    auto p = std::make_shared<Pulse>();
    p->ml_ = pa_threaded_mainloop_new();
    if (!p->ml_) return fail("no PulseAudio main loop");
    pa_threaded_mainloop_set_name(p->ml_, "mivo-pulse");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mivo");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.mivo.desktop");
    p->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(p->ml_), "Mivo", props);
    pa_proplist_free(props);
    if (!p->ctx_) return fail("no PulseAudio context");
    pa_context_set_state_callback(p->ctx_, &Pulse::on_state, p.get());
    if (pa_threaded_mainloop_start(p->ml_) < 0) return fail("the PulseAudio main loop did not start");
    pa_threaded_mainloop_lock(p->ml_);
    const int rc = pa_context_connect(p->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(p->ml_);
    if (rc < 0) return fail(pa_strerror(pa_context_errno(p->ctx_)));
    std::unique_lock lk(p->m_);
    // Ends early on READY and on a connection that failed or closed. UNCONNECTED does not count as
    // good either, so the wait has to come after pa_context_connect.
    system_clock().wait_until(lk, p->cv_, Clock::deadline_after(system_clock().awake(), limit),
                              [&] { return p->state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(p->state_); });
    if (p->state_ != PA_CONTEXT_READY) return fail("the PulseAudio server did not answer");
    // on_state takes m_ under the main loop's lock; keeping m_ while asking for that lock could
    // block both threads for good.
    lk.unlock();
    // The server's news: devices that come, go or change, the streams that play and record on
    // them, and the server's default devices. One subscription serves the device watches (a
    // device that comes or goes, a default that changes) and the watcher of every change. A
    // server that turns the subscription down leaves the callers to look again on their timers.
    p->lock();
    pa_context_set_subscribe_callback(p->ctx_, &Pulse::on_event, p.get());
    if (pa_operation* op = pa_context_subscribe(
            p->ctx_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr)) {
        p->subscribed_ = true;
        // This gives up our reference only; the request itself goes on.
        pa_operation_unref(op);
    }
    p->unlock();
    return p;
}

void Pulse::on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
    auto* p = static_cast<Pulse*>(ud);
    const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool device = (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                        (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE);
    // Held during the calls, so that remove_listener cannot return while one runs. A callback that
    // adds or removes a listener would therefore block on itself.
    std::lock_guard g(p->listeners_m_);
    if (p->changed_) p->changed_();
    if (!device && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
    for (auto& [id, changed] : p->listeners_) changed();
}

void Pulse::on_state(pa_context* c, void* ud) {
    auto* p = static_cast<Pulse*>(ud);
    {
        std::lock_guard g(p->m_);
        // Copied under m_, so that alive() and the wait in connect() can read it without asking
        // the context.
        p->state_ = pa_context_get_state(c);
    }
    p->cv_.notify_all();
}

}  // namespace mivo::audio::linux_audio
