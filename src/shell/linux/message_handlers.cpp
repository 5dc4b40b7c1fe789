// The page's message handlers: `invoke`, which runs the application's handler on the invoke
// worker and answers on the main thread, `cancel`, which stops an invoke whose reply the page no
// longer wants, `more`, which hands the page the further parts of a long list of strings that an
// invoke answered with, and `dialog`, which the shell serves itself. Their messages, replies and
// errors are in ../PROTOCOL.md.
//
// Everything here that GLib calls catches every C++ exception before it returns: an exception must
// not unwind through GLib's C frames, and the page's promise must still settle.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef PATHMOLE_BRIDGE_TIMING
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace pathmole::gtk {

namespace {

#ifdef PATHMOLE_BRIDGE_TIMING
// The timing build (bench/bridge-reply) writes what each step of a reply costs to standard
// error, as "pathmole-timing: STEP key=value..." lines. The product has none of this.
double timing_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A 1 ms timer of high priority: a longer gap between two of its runs is time the main loop
// spent on one thing without coming back.
gboolean timing_heartbeat(gpointer data) {
  auto* last = static_cast<double*>(data);
  double now = timing_now_ms();
  if (now - *last > 20.0) std::fprintf(stderr, "pathmole-timing: stall ms=%.1f\n", now - *last);
  *last = now;
  return G_SOURCE_CONTINUE;
}

// What the C library's allocator holds at `when`: its arenas (one per thread that allocated, up to
// a limit), what they took from the system, what of that is in use and free, and the large blocks
// it maps one by one.
void timing_malloc(const char* when) {
  const struct mallinfo2 info = mallinfo2();
  int arenas = 0;
  char* text = nullptr;
  std::size_t size = 0;
  if (FILE* out = open_memstream(&text, &size)) {
    malloc_info(0, out);
    std::fclose(out);
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
    std::free(text);
  }
  constexpr double mb = 1024.0 * 1024.0;
  std::fprintf(stderr,
               "pathmole-timing: malloc when=%s arenas=%d arena_mb=%.1f used_mb=%.1f "
               "free_mb=%.1f mapped_mb=%.1f\n",
               when, arenas, static_cast<double>(info.arena) / mb,
               static_cast<double>(info.uordblks) / mb, static_cast<double>(info.fordblks) / mb,
               static_cast<double>(info.hblkhd) / mb);
}

void start_timing_heartbeat() {
  g_timeout_add_full(G_PRIORITY_HIGH, 1, timing_heartbeat, new double(timing_now_ms()),
                     [](gpointer last) { delete static_cast<double*>(last); });
}
#endif

// What the page gets when the shell itself fails while handling a call; fixed texts, so that
// answering needs no memory.
constexpr const char* out_of_memory = "the shell ran out of memory";
constexpr const char* shell_failure = "the shell failed to handle the call";

const char* failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return out_of_memory;
  } catch (...) {
    return shell_failure;
  }
}

using ReplyRef = Ref<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

ReplyRef retain_reply(WebKitScriptMessageReply* reply) {
  return ReplyRef::adopt(webkit_script_message_reply_ref(reply));
}

// The list rests of a page are kept on its user content manager, so they go with it.
constexpr const char* list_rests_key = "pathmole-list-rests";

ListRests& list_rests(WebKitUserContentManager* manager) {
  return *static_cast<ListRests*>(g_object_get_data(G_OBJECT(manager), list_rests_key));
}

// One part of a packed list as the page gets it: `{packedStrings: <whole strings, each followed
// by a NUL>, more: <the number to ask for the next part by, or 0 when this is the last>, count:
// <how many strings the whole list holds>}`. The page splits the text itself; a JavaScript array
// of the strings would cost the main thread seconds here.
ObjectRef<JSCValue> list_part(JSCContext* context, std::string_view text, std::uint64_t more,
                              std::size_t count) {
  // JavaScriptCore copies the bytes into its own string before this returns. Bytes of size 0
  // have no data at all, which it need not take for the empty string: that one is made directly.
  ObjectRef<JSCValue> strings;
  if (text.empty()) {
    strings = adopt(jsc_value_new_string(context, ""));
  } else {
    auto bytes = Ref<GBytes, g_bytes_unref>::adopt(g_bytes_new_static(text.data(), text.size()));
    strings = adopt(jsc_value_new_string_from_bytes(context, bytes.get()));
  }
  auto part = adopt(jsc_value_new_object(context, nullptr, nullptr));
  auto next = adopt(jsc_value_new_number(context, static_cast<double>(more)));
  auto total = adopt(jsc_value_new_number(context, static_cast<double>(count)));
  if (!strings || !part || !next || !total) return {};
  jsc_value_object_set_property(part.get(), "packedStrings", strings.get());
  jsc_value_object_set_property(part.get(), "more", next.get());
  jsc_value_object_set_property(part.get(), "count", total.get());
  return part;
}

// Answers `reply` with the part of `rest` that starts at its offset, moves the offset on and sizes
// the next part by the time this one took. Once the last part has gone, an empty last part.
void return_list_part(WebKitScriptMessageReply* reply, JSCContext* context, ListRests::Rest& rest,
                      std::uint64_t id) {
  const gint64 started = g_get_monotonic_time();
  const std::string_view packed = rest.packed.view();
  const std::size_t end = string_list_part_end(packed, rest.offset, rest.part_size);
  const bool last = rest.done || end == packed.size();
  auto part =
      list_part(context, packed.substr(rest.offset, end - rest.offset), last ? 0 : id, rest.count);
#ifdef PATHMOLE_BRIDGE_TIMING
  const gint64 wrapped = g_get_monotonic_time();
#endif
  if (part) {
    webkit_script_message_reply_return_value(reply, part.get());
  } else {
    webkit_script_message_reply_return_error_message(reply, "the reply could not be made");
  }
  const gint64 returned = g_get_monotonic_time();
#ifdef PATHMOLE_BRIDGE_TIMING
  std::fprintf(stderr,
               "pathmole-timing: part bytes=%zu ms=%.1f wrap_ms=%.1f return_ms=%.1f "
               "wall_ms=%.1f\n",
               end - rest.offset, static_cast<double>(returned - started) / 1000.0,
               static_cast<double>(wrapped - started) / 1000.0,
               static_cast<double>(returned - wrapped) / 1000.0,
               static_cast<double>(g_get_real_time()) / 1000.0);
#endif
  rest.part_size = next_string_list_part_size(end - rest.offset,
                                              static_cast<double>(returned - started) / 1000.0);
  rest.offset = end;
  if (last || !part) {
    rest.finish();
#ifdef PATHMOLE_BRIDGE_TIMING
    timing_malloc("last-part");
#endif
  }
}

// A reply on its way into the page. Created on the main thread, possibly filled in on the
// worker, and always settled and destroyed on the main thread, because WebKit's objects may only
// be touched there.
class PendingReply {
 public:
  PendingReply(WebKitUserContentManager* manager, WebKitScriptMessageReply* reply,
               JSCValue* message, WebKitWebView* view)
      : manager_(retain(manager)),
        reply_(retain_reply(reply)),
        context_(retain(jsc_value_get_context(message))) {
    g_weak_ref_init(&view_, view);
  }
  ~PendingReply() { g_weak_ref_clear(&view_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Has `done` called once the reply has settled, on the main thread.
  void when_settled(std::function<void()> done) { when_settled_ = std::move(done); }

  // Puts `payload` into the page, once; later calls do nothing. Nothing goes in when the view is
  // gone: then there is no page to answer. When making the value fails, the page gets an error.
  void settle(ReplyPayload payload) noexcept {
    if (std::exchange(settled_, true)) return;
    auto view = adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&view_)));
    if (view) {
      try {
        put(std::move(payload));
      } catch (...) {
        webkit_script_message_reply_return_error_message(reply_.get(),
                                                         failure_text(std::current_exception()));
      }
    }
    settled();
  }

 private:
  void put(ReplyPayload payload) {
    switch (payload.kind) {
      case ReplyPayload::Kind::error:
        webkit_script_message_reply_return_error_message(reply_.get(), payload.text.c_str());
        return;
      case ReplyPayload::Kind::value:
        return_value(adopt(jsc_value_new_from_json(context_.get(), payload.text.c_str())),
                     "the reply is not JSON");
        return;
      case ReplyPayload::Kind::string_list:
        // An empty list needs no parts: it goes as the empty array it is.
        if (payload.count == 0) {
          return_value(adopt(jsc_value_new_from_json(context_.get(), "[]")),
                       "the reply could not be made");
          return;
        }
        return_string_list(std::move(payload.list), payload.count);
        return;
    }
  }

  // The first part goes now; the rest waits for the page's `more` messages, so that no single
  // step holds the main thread up for long, however long the list.
  void return_string_list(SharedText packed, std::size_t count) {
    ListRests& rests = list_rests(manager_.get());
    const std::uint64_t id = rests.keep(std::move(packed), count);
    return_list_part(reply_.get(), context_.get(), *rests.find(id), id);
  }

  void settled() noexcept {
    if (auto done = std::exchange(when_settled_, nullptr)) done();
  }

  void return_value(ObjectRef<JSCValue> value, const char* otherwise) {
    if (value) {
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), otherwise);
    }
  }

  ObjectRef<WebKitUserContentManager> manager_;  // holds the list rests
  ReplyRef reply_;
  ObjectRef<JSCContext> context_;
  GWeakRef view_;
  bool settled_ = false;
  std::function<void()> when_settled_;
};

// A payload and the reply it settles, as one main-loop callback.
struct Delivery {
  std::unique_ptr<PendingReply> reply;
  ReplyPayload payload;
};

gboolean deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  delivery->reply->settle(std::move(delivery->payload));
  return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) {
  delete static_cast<Delivery*>(data);
}

// Queues `delivery` (taken over) on the main loop. Every delivery has the same priority, and GLib
// runs sources of one priority in the order they were added, so replies keep the order of the
// calls.
void post(Delivery* delivery) {
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, free_delivery);
}

// Puts U+FFFD in place of bytes that are not UTF-8, because JavaScriptCore takes only UTF-8. A
// string with a NUL is left alone: GLib stops at it, and such a list goes as JSON, whose writer
// makes it valid.
void make_utf8(std::string& value) {
  if (g_utf8_validate_len(value.data(), value.size(), nullptr)) return;
  if (value.find('\0') != std::string::npos) return;
  OwnedText valid =
      OwnedText::adopt(g_utf8_make_valid(value.data(), static_cast<gssize>(value.size())));
  value.assign(valid.get());
}

// A packed list from this size on is large enough to give the allocator's free memory back after
// it (about 25,000 paths).
constexpr std::size_t large_list_bytes = std::size_t{1} << 20;

// Hands the pages of the allocator's free memory back to the system (glibc keeps them otherwise).
void give_back_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The reply channel that the application's handler gets with each invoke; used on the worker.
//
// Its delivery, holding WebKit's reply and an answer for a call dropped unanswered, is made when
// the call arrives, on the main thread. So every path that ends the call, running out of memory
// included, only hands that delivery to the main loop: WebKit's objects are never let go of on
// the worker, and the page's promise always settles.
class PageReplyChannel final : public ReplyChannel {
 public:
  explicit PageReplyChannel(std::unique_ptr<PendingReply> reply)
      : delivery_(new Delivery{std::move(reply),
                               failure_payload("the invoke was dropped without a reply")}) {}
  ~PageReplyChannel() override {
    // Dropped unanswered (the handler broke its promise, a reply ran out of memory, or the
    // program is ending): the answer made in advance goes.
    if (delivery_) send();
  }
  PageReplyChannel(const PageReplyChannel&) = delete;
  PageReplyChannel& operator=(const PageReplyChannel&) = delete;

  // A failure to build the payload throws before the delivery is handed on, so the destructor
  // still answers for the call.
  void succeed(nlohmann::json value) override {
    if (delivery_) {
      delivery_->payload = success_payload(value);
      send();
    }
  }
  // The list is checked and packed here, on the worker, and its million strings are freed here
  // too, so the main thread only makes a JavaScript string of each part.
  void succeed_strings(std::vector<std::string> values) override {
    if (!delivery_) return;
#ifdef PATHMOLE_BRIDGE_TIMING
    const double started = timing_now_ms();
#endif
    for (std::string& value : values) make_utf8(value);
    ReplyPayload payload = string_list_payload(values);
#ifdef PATHMOLE_BRIDGE_TIMING
    std::fprintf(stderr, "pathmole-timing: pack ms=%.1f\n", timing_now_ms() - started);
    timing_malloc("packed");
#endif
    const bool large = payload.list.size() >= large_list_bytes;
    delivery_->payload = std::move(payload);
    send();
    // The strings were made on the walk's threads and lie all over the allocator's arenas; once
    // a large list of them is freed, what of those arenas is free goes back to the system
    // (measured: some 30 MB after a search of a million paths), while the main thread puts the
    // first parts in the page.
    std::vector<std::string>().swap(values);
#ifdef PATHMOLE_BRIDGE_TIMING
    timing_malloc("list-freed");
    const double trim_started = timing_now_ms();
#endif
    if (large) give_back_free_memory();
#ifdef PATHMOLE_BRIDGE_TIMING
    std::fprintf(stderr, "pathmole-timing: trim ms=%.1f\n", timing_now_ms() - trim_started);
    timing_malloc("trimmed");
#endif
  }
  // A search's paths come packed already: put into the page as they are when every one is UTF-8,
  // as a search's always are.
  void succeed_packed_strings(SharedText packed, std::size_t count) override {
    if (!delivery_) return;
    const std::string_view text = packed.view();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\0', at), text.size());
      if (!g_utf8_validate_len(text.data() + at, end - at, nullptr)) {
        ReplyChannel::succeed_packed_strings(std::move(packed), count);
        return;
      }
      at = end + 1;
    }
    delivery_->payload =
        ReplyPayload{ReplyPayload::Kind::string_list, {}, count, std::move(packed)};
    send();
  }
  void fail(std::string error) override {
    if (delivery_) {
      delivery_->payload = failure_payload(std::move(error));
      send();
    }
  }

 private:
  // Queues the delivery on the main loop; allocates nothing of its own (GLib ends the process
  // when it cannot allocate its source).
  void send() {
    post(delivery_.release());
  }

  std::unique_ptr<Delivery> delivery_;
};

std::string message_json(JSCValue* message) {
  OwnedText json = OwnedText::adopt(jsc_value_to_json(message, 0));
  return json ? std::string(json.get()) : std::string();
}

// Text whose bytes stay in `bytes` (taken over), which any thread may let go.
TakenText taken_bytes(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Should making the owner fail, it lets go of `bytes` itself.
  std::shared_ptr<const void> owner(bytes, [](const void* held) {
    g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(held)));
  });
  return {std::string_view(data == nullptr ? "" : data, size), std::move(owner)};
}

// The JSON text of `value`; empty when it has none.
TakenText taken_json(JSCValue* value) {
  char* json = jsc_value_to_json(value, 0);
  if (json == nullptr) return {};
  std::shared_ptr<const void> owner(json,
                                    [](const void* held) { g_free(const_cast<void*>(held)); });
  return {std::string_view(json), std::move(owner)};
}

// Tells whether a string holds no lone surrogate, which its UTF-8 bytes would leave out without
// a trace. Native and quick in JavaScriptCore: a string of Latin-1 characters holds none.
ObjectRef<JSCValue> well_formed_test(JSCContext* context) {
  auto test = adopt(jsc_context_evaluate(
      context, "(s) => s.isWellFormed ? s.isWellFormed() : !/\\p{Cs}/u.test(s)", -1));
  return test && jsc_value_is_function(test.get()) ? std::move(test) : ObjectRef<JSCValue>{};
}

// A string as its UTF-8 bytes, which is the cheapest way out of JavaScriptCore (about half the
// time of writing it as JSON, and no JSON to read afterwards); any other value as JSON.
TakenValue take_value(JSCValue* value, JSCValue* well_formed) {
  if (!jsc_value_is_string(value)) return {false, taken_json(value)};
  bool whole = true;
  if (well_formed != nullptr) {
    auto answer = adopt(jsc_value_function_call(well_formed, JSC_TYPE_VALUE, value, G_TYPE_NONE));
    whole = answer && jsc_value_to_boolean(answer.get());
  }
  return {true, taken_bytes(jsc_value_to_string_as_bytes(value)), whole};
}

// What the invoke worker needs of an `invoke` message, taken out of its JavaScript value here,
// on the main thread, where that value must stay. Reading it is left to the worker.
TakenInvoke take_invoke(JSCValue* message) {
  TakenInvoke taken;
  if (!jsc_value_is_object(message)) return taken;
  auto command = adopt(jsc_value_object_get_property(message, "command"));
  if (!command || !jsc_value_is_string(command.get())) return taken;
  auto well_formed = well_formed_test(jsc_value_get_context(message));
  TakenValue name = take_value(command.get(), well_formed.get());
  taken.command = std::move(name.text);
  taken.command_well_formed = name.well_formed;
  auto args = adopt(jsc_value_object_get_property(message, "args"));
  if (!args || jsc_value_is_undefined(args.get())) return taken;
  if (!jsc_value_is_object(args.get()) || jsc_value_is_array(args.get())) {
    taken.args = take_value(args.get(), well_formed.get());
    return taken;
  }
  // The page's arguments: an object of a few strings, one of which may be very long.
  auto& properties = taken.arg_properties.emplace();
  using Names = Ref<char*, g_strfreev>;
  Names names = Names::adopt(jsc_value_object_enumerate_properties(args.get()));
  for (char** name_at = names.get(); name_at != nullptr && *name_at != nullptr; ++name_at) {
    auto value = adopt(jsc_value_object_get_property(args.get(), *name_at));
    if (!value || jsc_value_is_undefined(value.get())) continue;
    properties.emplace_back(*name_at, take_value(value.get(), well_formed.get()));
  }
  return taken;
}

// The number that a message gives its call (its `id`), or 0 when it gives none.
std::uint64_t call_number_of(JSCValue* message) {
  if (!jsc_value_is_object(message)) return 0;
  auto id = adopt(jsc_value_object_get_property(message, "id"));
  if (!id || !jsc_value_is_number(id.get())) return 0;
  return call_number(jsc_value_to_double(id.get()));
}

gboolean on_invoke(WebKitUserContentManager* manager, JSCValue* message,
                   WebKitScriptMessageReply* reply, gpointer data) {
  ShellState& shell = *static_cast<ShellState*>(data);
#ifdef PATHMOLE_BRIDGE_TIMING
  timing_malloc("invoke");
#endif
  std::unique_ptr<PageReplyChannel> channel;
  std::stop_token stop;
  try {
    auto pending = std::make_unique<PendingReply>(manager, reply, message, shell.view);
    // The page's `cancel` message names the call by its number until its reply has gone.
    if (const std::uint64_t number = call_number_of(message); number != 0) {
      stop = shell.call_stops.begin(number);
      pending->when_settled([&shell, number] { shell.call_stops.end(number); });
    }
    channel = std::make_unique<PageReplyChannel>(std::move(pending));
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, failure_text(std::current_exception()));
    return TRUE;
  }
  try {
    // Read on the worker, so that a long argument does not hold the window up; a message that
    // cannot be read is answered there too, after the calls made before it.
#ifdef PATHMOLE_BRIDGE_TIMING
    const double started = timing_now_ms();
#endif
    TakenInvoke taken = take_invoke(message);
#ifdef PATHMOLE_BRIDGE_TIMING
    std::fprintf(stderr, "pathmole-timing: take ms=%.1f\n", timing_now_ms() - started);
#endif
    shell.invokes->submit_message(std::move(taken), std::move(channel), std::move(stop));
  } catch (...) {
    // Wherever the channel was when the exception came (still here, or in an invoke that the
    // throw destroyed), its destructor answers the call with a failure as it goes.
  }
  return TRUE;
}

// A `cancel` message: the number of a call whose reply the page no longer wants. Its invoke gets
// its stop signal; its reply still comes, in its place among the others.
void on_cancel(WebKitUserContentManager*, JSCValue* message, gpointer data) {
  ShellState& shell = *static_cast<ShellState*>(data);
  if (jsc_value_is_number(message)) {
    shell.call_stops.stop(call_number(jsc_value_to_double(message)));
  }
}

void on_dialog_answered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  auto value = adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
  if (error != nullptr) {
    g_printerr("pathmole: a chooser's answer did not reach the page: %s\n", error->message);
    g_error_free(error);
  }
}

// Puts a chooser's answer into the page: `window.pathmoleDialogAnswered(ticket, answer)`, with the
// path or null. The page's function is called with plain values, so no path can change what
// runs; nothing goes in when the view is gone.
void answer_dialog(const WeakRef<WebKitWebView>& view_ref, double ticket,
                   const std::optional<std::string>& path) {
  auto view = view_ref.get();
  if (!view) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "ticket", g_variant_new_double(ticket));
  const char* body = "window.pathmoleDialogAnswered?.(ticket, null);";
  if (path) {
    // A name that is not UTF-8 goes with U+FFFD in place of its odd bytes, as every path does.
    OwnedText text =
        OwnedText::adopt(g_utf8_make_valid(path->data(), static_cast<gssize>(path->size())));
    g_variant_builder_add(&arguments, "{sv}", "path", g_variant_new_string(text.get()));
    body = "window.pathmoleDialogAnswered?.(ticket, path);";
  }
  webkit_web_view_call_async_javascript_function(view.get(), body, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, on_dialog_answered, nullptr);
}

// A `dialog` message is answered at once, before its chooser shows: with null when it asks for
// nothing the shell serves, else with a ticket, the number that the chooser's answer comes back
// with later (`answer_dialog`). A reply that waits for the user would keep the message's
// JavaScript context alive for as long as the chooser is open, and a context kept across turns of
// the main loop now and then crashed JavaScriptCore as it went (StringImpl::hashSlowCase under
// JSC::VM::~VM); WebKit's own contexts live for one message.
gboolean on_dialog(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  ShellState& shell = *static_cast<ShellState*>(data);
  double ticket = 0;
  DialogRequest request;
  try {
    request = parse_dialog_options(message_json(message));
    JSCContext* context = jsc_value_get_context(message);
    if (std::holds_alternative<std::monostate>(request)) {
      webkit_script_message_reply_return_value(reply, adopt(jsc_value_new_null(context)).get());
      return TRUE;
    }
    ticket = static_cast<double>(++shell.dialog_tickets);
    webkit_script_message_reply_return_value(reply,
                                             adopt(jsc_value_new_number(context, ticket)).get());
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, failure_text(std::current_exception()));
    return TRUE;
  }
  auto view = std::make_shared<WeakRef<WebKitWebView>>(shell.view);
  // A chooser that cannot be shown answers null, so the page's call always settles (a second
  // answer to the same ticket, should the chooser have answered as it went, is ignored there).
  guard(
      [&] {
        show_chooser(shell.window, request, [view, ticket](std::optional<std::string> path) {
          // Called from the chooser's GLib callbacks: the answer must not throw.
          guard([&] { answer_dialog(*view, ticket, path); });
        });
      },
      [&] { guard([&] { answer_dialog(*view, ticket, std::nullopt); }); });
  return TRUE;
}

// A `more` message waiting for its turn of the main loop.
struct MoreRequest {
  ObjectRef<WebKitUserContentManager> manager;
  ReplyRef reply;
  ObjectRef<JSCContext> context;
  std::uint64_t id = 0;
};

gboolean answer_more(gpointer data) {
  auto& request = *static_cast<MoreRequest*>(data);
  try {
    ListRests::Rest* rest =
        request.id == 0 ? nullptr : list_rests(request.manager.get()).find(request.id);
    if (rest == nullptr) {
      webkit_script_message_reply_return_error_message(request.reply.get(), "no such reply");
    } else {
      return_list_part(request.reply.get(), request.context.get(), *rest, request.id);
    }
  } catch (...) {
    webkit_script_message_reply_return_error_message(request.reply.get(),
                                                     failure_text(std::current_exception()));
  }
  return G_SOURCE_REMOVE;
}

void free_more_request(gpointer data) {
  delete static_cast<MoreRequest*>(data);
}

// A `more` message: the number of a list whose next part the page wants. Each is answered in a
// turn of the main loop of its own, behind what is already waiting there, also when WebKit hands
// over several at once, so that two parts never add up in one step.
gboolean on_more(WebKitUserContentManager* manager, JSCValue* message,
                 WebKitScriptMessageReply* reply, gpointer) {
  try {
    const double number = jsc_value_is_number(message) ? jsc_value_to_double(message) : 0;
    auto* request = new MoreRequest{
        retain(manager), retain_reply(reply), retain(jsc_value_get_context(message)),
        number >= 1 && number < 0x1p53 ? static_cast<std::uint64_t>(number) : 0};
    g_idle_add_full(G_PRIORITY_DEFAULT, answer_more, request, free_more_request);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, failure_text(std::current_exception()));
  }
  return TRUE;
}

}  // namespace

bool attach_bridge(WebKitUserContentManager* manager, ShellState& shell) {
  // Default world (null): the page's own scripts call these handlers directly.
  for (const char* name : {"invoke", "more", "dialog"}) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, name,
                                                                                nullptr)) {
      return false;
    }
  }
  if (!webkit_user_content_manager_register_script_message_handler(manager, "cancel", nullptr)) {
    return false;
  }
  g_object_set_data_full(G_OBJECT(manager), list_rests_key, new ListRests,
                         [](gpointer rests) { delete static_cast<ListRests*>(rests); });
  g_signal_connect(manager, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke),
                   &shell);
  g_signal_connect(manager, "script-message-received::cancel", G_CALLBACK(on_cancel), &shell);
  g_signal_connect(manager, "script-message-with-reply-received::more", G_CALLBACK(on_more),
                   nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::dialog", G_CALLBACK(on_dialog),
                   &shell);
#ifdef PATHMOLE_BRIDGE_TIMING
  start_timing_heartbeat();
#endif
  return true;
}

}  // namespace pathmole::gtk
