// The window's web view. It navigates only to the application's own pages, which come from the
// page-file table over the "pathmole" scheme; it never reloads them (the page holds the user's
// folder and results). The document is served without a content security policy, so the page's
// scripts can still fetch from, and load images and WebSockets from, the network, including
// http://127.0.0.1: the page is the program's own and asks for nothing there.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"
#include "shell/page_files.h"

namespace pathmole::gtk {

namespace {

constexpr const char* page_scheme = "pathmole";

using BytesRef = Ref<GBytes, g_bytes_unref>;
using HeadersRef = Ref<SoupMessageHeaders, soup_message_headers_unref>;

void write_log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void free_body(gpointer body) {
  delete static_cast<std::string*>(body);
}

// The page files' table for the scheme handler; WebKit frees it with the context.
void free_table(gpointer table) {
  delete static_cast<PageFileTable*>(table);
}

// Answers that the request failed inside the program: status 500 with no body. Allocates nothing
// of the program's own, so it still works when memory ran out.
void answer_internal_error(WebKitURISchemeRequest* request) noexcept {
  auto stream = adopt(g_memory_input_stream_new());
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), 500, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void answer_page_file(WebKitURISchemeRequest* request, const PageFileTable& table) {
  PageResponse page =
      resolve_page_request(table, webkit_uri_scheme_request_get_uri(request), write_log_line);

  // The bytes stay in the string until WebKit has read them.
  auto* body = new std::string(std::move(page.body));
  auto bytes =
      BytesRef::adopt(g_bytes_new_with_free_func(body->data(), body->size(), free_body, body));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), nullptr);
  // Headers replace everything set before, so the content type goes in them too (the page's
  // script sees it there) besides the response's own MIME type.
  auto headers = HeadersRef::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin",
                              std::string(app_origin).c_str());
  if (!page.content_type.empty()) {
    soup_message_headers_append(headers.get(), "Content-Type", page.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes it
  if (!page.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  // No C++ exception may unwind into WebKit's C frames.
  try {
    answer_page_file(request, *static_cast<const PageFileTable*>(data));
  } catch (...) {
    answer_internal_error(request);
  }
}

// Only the application's own pages load, in this view only: anything else (a link, a script
// setting the location, window.open, a dropped file) is refused, so no other page ever reaches
// the bridge.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A reload (location.reload(), or any key or menu WebKit binds to it) would wipe the page's
  // folder and results.
  bool reload =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
  if (uri != nullptr && is_app_page_uri(uri) && !reload) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

#ifdef PATHMOLE_ALLOW_AUTOMATION
// The automation build lets a WebDriver client drive the one view the window already shows.
GtkWidget* view_for_automation(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<ShellState*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  ShellState& shell = *static_cast<ShellState*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.context.package_info.name.c_str());
  const SemVer& version = shell.context.package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                      static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(view_for_automation), data);
}
#endif

}  // namespace

WebKitWebView* create_web_view(ShellState& shell) {
  WebKitWebContext* context = webkit_web_context_get_default();
  shell.web_context = context;
  // The context outlives the shell's state, so the handler gets a copy of the table (a view of
  // static storage) that the context owns.
  webkit_web_context_register_uri_scheme(context, page_scheme, serve_page_file,
                                         new PageFileTable(shell.context.page_files), free_table);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, so the page's module script (loaded with crossorigin) runs.
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

  bool automation = false;
  ObjectRef<WebKitNetworkSession> session;
#ifdef PATHMOLE_ALLOW_AUTOMATION
  automation = true;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  session = retain(webkit_web_context_get_network_session_for_automation(context));
#endif
  // Ephemeral: the program keeps no cookies, caches or storage between runs.
  if (!session) session = adopt(webkit_network_session_new_ephemeral());

  auto content = adopt(webkit_user_content_manager_new());
  if (!attach_bridge(content.get(), shell)) {
    shell.error = "cannot register the page's message handlers with the web view";
    return nullptr;
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,              //
                                            "web-context", context,            //
                                            "network-session", session.get(),  //
                                            "user-content-manager", content.get(),
                                            "is-controlled-by-automation",
                                            static_cast<gboolean>(automation), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
  if (!attach_context_menu(view, content.get(), shell)) {
    shell.error = "cannot register the page's context menu handler with the web view";
    g_object_ref_sink(view);
    g_object_unref(view);
    return nullptr;
  }
  return view;
}

}  // namespace pathmole::gtk
