/*
 * Serves the pages' files to WebKit from an asset lookup, and carries text messages between the
 * program and a page. The script from bridge_script sets up the page's end: its send posts what
 * posted_text reads, and send_to_page calls its receive. That script has to run first, since
 * send_to_page's guard drops a message where the bridge object is absent.
 */
#include "platform/shell/gtk/page_bridge.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/shell/bridge/brotli.hpp"
#include "platform/shell/gtk/webkit_calls.hpp"
#include "core/json/writer.hpp"

namespace mivo::shell::gtk_bridge {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* why) {
    GError* e = g_error_new_literal(g_quark_from_static_string("mivo-ui"), code, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
}

}  // namespace

// The label goes in as a JSON literal, so a quote in it cannot end the script's string. Messages
// that come before onmessage is set wait in q until the page calls take; setting onmessage does
// not deliver them.
std::string bridge_script(const std::string& label) {
    return "(function(){if(window.__MIVO_BRIDGE__)return;var q=[];var b={transport:'gtk',label:" +
           nlohmann::json(label).dump() +
           ",onmessage:null,send:function(t){window.webkit.messageHandlers.mivo.postMessage(String(t));},"
           "receive:function(t){if(typeof b.onmessage==='function'){b.onmessage(t);}else{q.push(t);}},"
           "take:function(){var r=q;q=[];return r;}};"
           "Object.defineProperty(window,'__MIVO_BRIDGE__',{value:b});})();";
}

// The caller appends its own query, so the page's is cut: "a.html?x=1#top" gives "/a.html", and an
// empty page gives "/", which serve_asset answers with /index.html.
std::string page_path(const std::string& page) {
    std::string p = page;
    auto q = p.find_first_of("?#");
    if (q != std::string::npos) p.resize(q);
    return p.starts_with("/") ? p : "/" + p;
}

void serve_asset(WebKitURISchemeRequest* request, const AssetLookup& assets) {
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<Asset> asset = assets ? assets(path) : std::nullopt;
    if (!asset) return finish_with_error(request, 404, "no such page");
    std::string bytes;
    if (asset->brotli) {
        auto decoded = brotli_decompress(asset->bytes);
        if (!decoded) return finish_with_error(request, 500, "the page is damaged");
        bytes = std::move(*decoded);
    } else {
        bytes.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    }
    // The stream reads these bytes in place and may outlive this call, so the string is tied to it
    // and deleted with it.
    auto* copy = new std::string(std::move(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(copy->data(), gssize(copy->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "mivo-bytes", copy, [](gpointer p) { delete static_cast<std::string*>(p); });
    std::string mime = asset->mime.empty() ? "application/octet-stream" : asset->mime;
    webkit_uri_scheme_request_finish(request, stream, gint64(copy->size()), mime.c_str());
    g_object_unref(stream);
}

void send_to_page(WebKitWebView* view, std::string_view message) {
    if (!view) return;
    // The message as one string literal, written once into a text of its final size.
    static constexpr std::string_view head = "window.__MIVO_BRIDGE__&&window.__MIVO_BRIDGE__.receive(";
    std::string script;
    // The eighth is room for escapes; a message with more of them only makes the string grow.
    script.reserve(head.size() + message.size() + message.size() / 8 + 8);
    script.append(head);
    json::append_string(script, message);
    script.append(");");
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

std::optional<std::string> posted_text(WebKitJavascriptResult* result) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Other values are refused rather than converted; the bridge's send has made its argument a
    // string already.
    if (!jsc_value_is_string(value)) return std::nullopt;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    return message;
}

}  // namespace mivo::shell::gtk_bridge
