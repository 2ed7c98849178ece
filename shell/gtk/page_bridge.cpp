// The page's calls into the back end: a script message handler with reply, restricted to
// the console's own origin, answering with JSON text.
#include <memory>
#include <string>

#include "core/log.h"
#include "core/panic.h"
#include "shell/bridge.h"
#include "shell/gtk/impl.h"
#include "shell/url.h"

namespace vorn::shell {
namespace {

// One call waiting for its answer. The WebKit objects are touched only on the event-loop
// thread; the answer may come from any thread. An answer for a page that has gone is
// dropped by WebKit; a call that is never answered is rejected when its last reference
// goes, so the page never waits for ever.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::string cmd;
  std::atomic<bool> answered{false};
};

void send_on_main(PendingReply& p, std::string text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = fixed;
    g_free(fixed);
  }
  auto* heap = new std::string(std::move(text));
  GBytes* bytes =
      g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, heap);
  JSCValue* value = jsc_value_new_string_from_bytes(p.js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
}

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* js, std::string cmd) {
  auto* raw = new PendingReply;
  raw->reply = webkit_script_message_reply_ref(reply);
  raw->js = JSC_CONTEXT(g_object_ref(js));
  raw->cmd = std::move(cmd);
  return std::shared_ptr<PendingReply>(raw, [](PendingReply* p) {
    invoke_on_main([p] {
      if (!p->answered.exchange(true)) send_on_main(*p, encode_reply(Error(fmt::format("Command {} gave no answer", p->cmd))));
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->js);
      delete p;
    });
  });
}

Responder make_responder(std::shared_ptr<PendingReply> pending) {
  return [pending](Result<std::string> answer) {
    if (pending->answered.exchange(true)) return;  // a second answer is ignored
    invoke_on_main([pending, text = encode_reply(answer)]() mutable { send_on_main(*pending, std::move(text)); });
  };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<GtkWebKitShell::Impl*>(data)->on_message(value, reply);
  return TRUE;
}

}  // namespace

void GtkWebKitShell::Impl::install_bridge(WebKitUserContentManager* ucm) {
  const std::string name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name.c_str(), nullptr);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_script_message), this);

  // Only the console's own pages get window.__vorn and the token.
  const std::string origin = std::string(kConsoleScheme) + "://" + std::string(kConsoleHost) + "/*";
  const gchar* allow[] = {origin.c_str(), nullptr};
  const std::string script = bridge_script(token, ctx->version);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
}

void GtkWebKitShell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = make_pending(reply, jsc_value_get_context(value), "?");
  Responder respond = make_responder(pending);
  try {
    if (!console_shown()) {
      respond(Error("invocation refused: the page is not the console"));
      return;
    }
    if (!jsc_value_is_string(value)) {
      respond(Error("invalid invoke message"));
      return;
    }
    gchar* text = jsc_value_to_string(value);
    auto message = parse_invoke_message(text ? text : "", token);
    g_free(text);
    if (!message) {
      respond(std::move(message).error());
      return;
    }
    pending->cmd = message->cmd;
    self->dispatch_invoke(message->cmd, std::move(message->args), respond);
  } catch (...) {
    // A handler that throws answers the page with an error; it never unwinds into WebKit.
    log_escaped(std::current_exception(), std::source_location::current());
    respond(Error(fmt::format("Command {} failed", pending->cmd)));
  }
}

}  // namespace vorn::shell
