// The page's two message handlers: `invoke`, which runs the application's handler on the invoke
// worker and answers on the main thread, and `dialog`, which the shell serves itself.
#include <memory>
#include <string>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

using ReplyRef = Ref<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

ReplyRef retain_reply(WebKitScriptMessageReply* reply) {
  return ReplyRef::adopt(webkit_script_message_reply_ref(reply));
}

// A reply on its way into the page. Created on the main thread, possibly filled in on the
// worker, and always settled and destroyed on the main thread, because WebKit's objects may only
// be touched there.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message, WebKitWebView* view)
      : reply_(retain_reply(reply)), context_(retain(jsc_value_get_context(message))) {
    g_weak_ref_init(&view_, view);
  }
  ~PendingReply() { g_weak_ref_clear(&view_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Puts `payload` into the page, unless the view is gone: then there is no page to answer.
  void settle(const ReplyPayload& payload) {
    auto view = adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&view_)));
    if (!view) return;
    if (!payload.ok) {
      webkit_script_message_reply_return_error_message(reply_.get(), payload.text.c_str());
      return;
    }
    auto value = adopt(jsc_value_new_from_json(context_.get(), payload.text.c_str()));
    if (value) {
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), "the reply is not JSON");
    }
  }

 private:
  ReplyRef reply_;
  ObjectRef<JSCContext> context_;
  GWeakRef view_;
};

// A payload and the reply it settles, as one main-loop callback.
struct Delivery {
  std::unique_ptr<PendingReply> reply;
  ReplyPayload payload;
};

gboolean deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  delivery->reply->settle(delivery->payload);
  return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) {
  delete static_cast<Delivery*>(data);
}

// Queues the delivery on the main loop. Every delivery has the same priority, and GLib runs
// sources of one priority in the order they were added, so replies keep the order of the calls.
void post(std::unique_ptr<PendingReply> reply, ReplyPayload payload) {
  auto* delivery = new Delivery{std::move(reply), std::move(payload)};
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, free_delivery);
}

// The reply channel that the application's handler gets with each invoke; used on the worker.
class PageReplyChannel final : public ReplyChannel {
 public:
  explicit PageReplyChannel(std::unique_ptr<PendingReply> reply) : reply_(std::move(reply)) {}
  ~PageReplyChannel() override {
    // Dropped unanswered (the handler broke its promise, or the program is ending): the page's
    // promise must still settle.
    if (reply_) post(std::move(reply_), failure_payload("the invoke was dropped without a reply"));
  }
  PageReplyChannel(const PageReplyChannel&) = delete;
  PageReplyChannel& operator=(const PageReplyChannel&) = delete;

  void succeed(nlohmann::json value) override {
    if (reply_) post(std::move(reply_), success_payload(value));
  }
  void fail(std::string error) override {
    if (reply_) post(std::move(reply_), failure_payload(std::move(error)));
  }

 private:
  std::unique_ptr<PendingReply> reply_;
};

std::string message_json(JSCValue* message) {
  OwnedText json = OwnedText::adopt(jsc_value_to_json(message, 0));
  return json ? std::string(json.get()) : std::string();
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  ShellState& shell = *static_cast<ShellState*>(data);
  auto parsed = parse_invoke_message(message_json(message));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    webkit_script_message_reply_return_error_message(reply, error->c_str());
    return TRUE;
  }
  auto& call = std::get<InvokeMessage>(parsed);
  auto channel = std::make_unique<PageReplyChannel>(
      std::make_unique<PendingReply>(reply, message, shell.view));
  shell.invokes->submit(Invoke(std::move(call.command), std::move(call.args), std::move(channel)));
  return TRUE;
}

gboolean on_dialog(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  ShellState& shell = *static_cast<ShellState*>(data);
  DialogRequest request = parse_dialog_options(message_json(message));
  auto pending = std::make_shared<PendingReply>(reply, message, shell.view);
  if (std::holds_alternative<std::monostate>(request)) {
    pending->settle(dialog_answer(std::nullopt));
    return TRUE;
  }
  show_chooser(shell.window, request, [pending](std::optional<std::string> path) {
    pending->settle(dialog_answer(path));
  });
  return TRUE;
}

}  // namespace

bool attach_bridge(WebKitUserContentManager* manager, ShellState& shell) {
  // Default world (null): the page's own scripts call these handlers directly.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, "invoke",
                                                                              nullptr) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(manager, "dialog",
                                                                              nullptr)) {
    return false;
  }
  g_signal_connect(manager, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke),
                   &shell);
  g_signal_connect(manager, "script-message-with-reply-received::dialog", G_CALLBACK(on_dialog),
                   &shell);
  return true;
}

}  // namespace pathmole::gtk
