// WebKitGTK, loaded when the GTK shell starts rather than with the program: the program's other
// starts (a speech-scan child above all, one every few minutes while all-day capture runs) then do not
// load the web engine and the eighty-odd libraries it brings (206 libraries become 124). The shell's
// code calls WebKitGTK by the usual names: after this header each name stands for the function loaded
// from the library. A function the shell starts to call goes into MIVO_WEBKIT_CALLS and gets its
// line at the end (the program does not link the library, so a call left out fails to link).
#pragma once
#include <webkit2/webkit2.h>

#include <string>

// Every WebKitGTK (and JavaScriptCore) function the shell calls.
#define MIVO_WEBKIT_CALLS(X) \
    X(jsc_value_is_string) \
    X(jsc_value_to_string) \
    X(webkit_javascript_result_get_js_value) \
    X(webkit_navigation_action_get_request) \
    X(webkit_navigation_policy_decision_get_navigation_action) \
    X(webkit_navigation_policy_decision_get_type) \
    X(webkit_permission_request_allow) \
    X(webkit_policy_decision_ignore) \
    X(webkit_security_manager_register_uri_scheme_as_cors_enabled) \
    X(webkit_security_manager_register_uri_scheme_as_secure) \
    X(webkit_settings_set_enable_developer_extras) \
    X(webkit_settings_set_enable_media_stream) \
    X(webkit_settings_set_hardware_acceleration_policy) \
    X(webkit_settings_set_user_agent) \
    X(webkit_uri_request_get_uri) \
    X(webkit_uri_scheme_request_finish) \
    X(webkit_uri_scheme_request_finish_error) \
    X(webkit_uri_scheme_request_get_path) \
    X(webkit_user_content_manager_add_script) \
    X(webkit_user_content_manager_new) \
    X(webkit_user_content_manager_register_script_message_handler) \
    X(webkit_user_content_manager_unregister_script_message_handler) \
    X(webkit_user_media_permission_is_for_audio_device) \
    X(webkit_user_media_permission_is_for_video_device) \
    X(webkit_user_media_permission_request_get_type) \
    X(webkit_user_script_new) \
    X(webkit_user_script_unref) \
    X(webkit_web_context_get_security_manager) \
    X(webkit_web_context_new) \
    X(webkit_web_context_new_with_website_data_manager) \
    X(webkit_web_context_register_uri_scheme) \
    X(webkit_web_context_set_cache_model) \
    X(webkit_web_view_evaluate_javascript) \
    X(webkit_web_view_get_settings) \
    X(webkit_web_view_get_title) \
    X(webkit_web_view_get_type) \
    X(webkit_web_view_get_uri) \
    X(webkit_web_view_load_uri) \
    X(webkit_web_view_set_background_color) \
    X(webkit_website_data_manager_new)

namespace mivo::shell {

struct WebKitCalls {
#define MIVO_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
    MIVO_WEBKIT_CALLS(MIVO_WEBKIT_MEMBER)
#undef MIVO_WEBKIT_MEMBER
};

// Loads WebKitGTK once per process and gives an empty text, or the sentence that says why it could
// not be loaded (the same one on every later call).
std::string load_webkit();

// The loaded functions; valid once load_webkit has given an empty text.
const WebKitCalls& webkit_calls();

}  // namespace mivo::shell

// The names as the shell calls them (webkit_calls.cpp, which loads them, sees the library's own).
#ifndef MIVO_WEBKIT_CALLS_DEFINE
#define jsc_value_is_string (::mivo::shell::webkit_calls().jsc_value_is_string)
#define jsc_value_to_string (::mivo::shell::webkit_calls().jsc_value_to_string)
#define webkit_javascript_result_get_js_value (::mivo::shell::webkit_calls().webkit_javascript_result_get_js_value)
#define webkit_navigation_action_get_request (::mivo::shell::webkit_calls().webkit_navigation_action_get_request)
#define webkit_navigation_policy_decision_get_navigation_action (::mivo::shell::webkit_calls().webkit_navigation_policy_decision_get_navigation_action)
#define webkit_navigation_policy_decision_get_type (::mivo::shell::webkit_calls().webkit_navigation_policy_decision_get_type)
#define webkit_permission_request_allow (::mivo::shell::webkit_calls().webkit_permission_request_allow)
#define webkit_policy_decision_ignore (::mivo::shell::webkit_calls().webkit_policy_decision_ignore)
#define webkit_security_manager_register_uri_scheme_as_cors_enabled (::mivo::shell::webkit_calls().webkit_security_manager_register_uri_scheme_as_cors_enabled)
#define webkit_security_manager_register_uri_scheme_as_secure (::mivo::shell::webkit_calls().webkit_security_manager_register_uri_scheme_as_secure)
#define webkit_settings_set_enable_developer_extras (::mivo::shell::webkit_calls().webkit_settings_set_enable_developer_extras)
#define webkit_settings_set_enable_media_stream (::mivo::shell::webkit_calls().webkit_settings_set_enable_media_stream)
#define webkit_settings_set_hardware_acceleration_policy (::mivo::shell::webkit_calls().webkit_settings_set_hardware_acceleration_policy)
#define webkit_settings_set_user_agent (::mivo::shell::webkit_calls().webkit_settings_set_user_agent)
#define webkit_uri_request_get_uri (::mivo::shell::webkit_calls().webkit_uri_request_get_uri)
#define webkit_uri_scheme_request_finish (::mivo::shell::webkit_calls().webkit_uri_scheme_request_finish)
#define webkit_uri_scheme_request_finish_error (::mivo::shell::webkit_calls().webkit_uri_scheme_request_finish_error)
#define webkit_uri_scheme_request_get_path (::mivo::shell::webkit_calls().webkit_uri_scheme_request_get_path)
#define webkit_user_content_manager_add_script (::mivo::shell::webkit_calls().webkit_user_content_manager_add_script)
#define webkit_user_content_manager_new (::mivo::shell::webkit_calls().webkit_user_content_manager_new)
#define webkit_user_content_manager_register_script_message_handler (::mivo::shell::webkit_calls().webkit_user_content_manager_register_script_message_handler)
#define webkit_user_content_manager_unregister_script_message_handler (::mivo::shell::webkit_calls().webkit_user_content_manager_unregister_script_message_handler)
#define webkit_user_media_permission_is_for_audio_device (::mivo::shell::webkit_calls().webkit_user_media_permission_is_for_audio_device)
#define webkit_user_media_permission_is_for_video_device (::mivo::shell::webkit_calls().webkit_user_media_permission_is_for_video_device)
#define webkit_user_media_permission_request_get_type (::mivo::shell::webkit_calls().webkit_user_media_permission_request_get_type)
#define webkit_user_script_new (::mivo::shell::webkit_calls().webkit_user_script_new)
#define webkit_user_script_unref (::mivo::shell::webkit_calls().webkit_user_script_unref)
#define webkit_web_context_get_security_manager (::mivo::shell::webkit_calls().webkit_web_context_get_security_manager)
#define webkit_web_context_new (::mivo::shell::webkit_calls().webkit_web_context_new)
#define webkit_web_context_new_with_website_data_manager (::mivo::shell::webkit_calls().webkit_web_context_new_with_website_data_manager)
#define webkit_web_context_register_uri_scheme (::mivo::shell::webkit_calls().webkit_web_context_register_uri_scheme)
#define webkit_web_context_set_cache_model (::mivo::shell::webkit_calls().webkit_web_context_set_cache_model)
#define webkit_web_view_evaluate_javascript (::mivo::shell::webkit_calls().webkit_web_view_evaluate_javascript)
#define webkit_web_view_get_settings (::mivo::shell::webkit_calls().webkit_web_view_get_settings)
#define webkit_web_view_get_title (::mivo::shell::webkit_calls().webkit_web_view_get_title)
#define webkit_web_view_get_type (::mivo::shell::webkit_calls().webkit_web_view_get_type)
#define webkit_web_view_get_uri (::mivo::shell::webkit_calls().webkit_web_view_get_uri)
#define webkit_web_view_load_uri (::mivo::shell::webkit_calls().webkit_web_view_load_uri)
#define webkit_web_view_set_background_color (::mivo::shell::webkit_calls().webkit_web_view_set_background_color)
#define webkit_website_data_manager_new (::mivo::shell::webkit_calls().webkit_website_data_manager_new)
#endif
