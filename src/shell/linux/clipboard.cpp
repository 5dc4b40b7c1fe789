// The clipboard's text, served to other programs by the shell.
//
// The web view offers copied text as a string, and GDK's X11 clipboard could not hand a long one to
// another program (GTK 4.8 and 4.18 alike):
// - GDK turns a string into bytes through a converter stream over the X11 selection stream, and
//   drops the converter as soon as the text is written to it. Dropping it closes the selection
//   stream at once, on the main thread, and that close waits until the stream is flushed. A text
//   longer than one X request (GDK sends at most 256 KiB at a time) goes in parts, each sent when
//   the receiving program has taken the one before, which only the main thread can see: the wait
//   never ended, and the program froze for good (about 350 KB of paths).
// - Bytes written to the selection stream in one piece are sent in one X request whatever their
//   length, and the X server refuses a request over its limit (16 MiB on Xvfb): the receiver then
//   waits for ever.
// So the shell puts the text on the clipboard again as bytes of its own, before the web view's
// content, and writes them in pieces well under any X request limit, each when the stream has
// taken the last: the parts go out as the receiver takes them, and the window goes on meanwhile.
// The shell's own copies (a result's path) go on the clipboard as such bytes at once.
//
// Only the web view's content is served again, on the clipboard and on the primary selection
// (which the web view sets to its selected text at every change of the selection; a middle click
// pastes it). GTK's text widgets and labels put content of their own there, texts as short as a
// path: they drop the primary selection when that content is replaced (the choosers' location
// field could then copy nothing), and on GTK 4.18, after a copy in that field that the shell
// claimed again, the clipboard was seen giving out the field's copy before it for 20 seconds. The
// web view's content is a union of GDK's generic providers, made by
// gdk_content_provider_new_union; no GTK widget puts such a union on either, each puts a content
// type of its own. Serving it claims the selection again while the program still owns it, which
// the web view does not see as a loss of its selection (it lets its selection go only when
// another program takes the primary selection).
#include <algorithm>
#include <cstring>
#include <utility>

#include "shell/linux/gobject.h"
#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

namespace {

// Marks the content that the shell put on a clipboard, so that its own change is let be.
constexpr const char* served_key = "pathmole-served-text";

// Well under the smallest X request limit (256 KiB without the BIG-REQUESTS extension).
constexpr gsize piece_size = 64 * 1024;

// A content provider of text as bytes, in the text forms that GDK derives from a string: UTF-8,
// plain text (the same bytes) and, where the locale's character set is another, that one.
struct TextProvider {
  GdkContentProvider parent;
  GBytes* utf8;
  GBytes* local;           // null when the locale's character set is UTF-8 or the text has none
  const char* local_type;  // interned; its mime type
};

struct TextProviderClass {
  GdkContentProviderClass parent;
  GObjectClass* parent_class;
};

GType text_provider_type();

TextProvider* text_provider(gpointer object) {
  return static_cast<TextProvider*>(
      G_TYPE_CHECK_INSTANCE_CAST(object, text_provider_type(), TextProvider));
}

GBytes* bytes_for(TextProvider* self, const char* mime_type) {
  if (std::strcmp(mime_type, "text/plain;charset=utf-8") == 0 ||
      std::strcmp(mime_type, "text/plain") == 0)
    return self->utf8;
  if (self->local != nullptr && std::strcmp(mime_type, self->local_type) == 0) return self->local;
  return nullptr;
}

GdkContentFormats* text_formats(GdkContentProvider* provider) {
  TextProvider* self = text_provider(provider);
  GdkContentFormatsBuilder* builder = gdk_content_formats_builder_new();
  gdk_content_formats_builder_add_mime_type(builder, "text/plain;charset=utf-8");
  gdk_content_formats_builder_add_mime_type(builder, "text/plain");
  if (self->local != nullptr) gdk_content_formats_builder_add_mime_type(builder, self->local_type);
  return gdk_content_formats_builder_free_to_formats(builder);
}

// One write of the text to a stream, a piece at a time.
struct TextWrite {
  GBytes* bytes;
  GOutputStream* stream;
  gsize written = 0;
  GError* error = nullptr;  // why the last piece failed
};

void write_piece(GTask* task);

// Goes on after a piece: the next one, or the answer. Never straight from the piece's callback:
// GDK's X11 stream completes a write from inside its own flush and forgets the stream's waiting
// write if another one (or the close that follows the last) starts before that flush returns.
gboolean go_on(gpointer data) {
  auto* task = static_cast<GTask*>(data);
  auto* write = static_cast<TextWrite*>(g_task_get_task_data(task));
  if (write->error != nullptr) {
    g_task_return_error(task, std::exchange(write->error, nullptr));
    g_object_unref(task);
  } else if (write->written == g_bytes_get_size(write->bytes)) {
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
  } else {
    write_piece(task);
  }
  return G_SOURCE_REMOVE;
}

void piece_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* task = static_cast<GTask*>(data);
  auto* write = static_cast<TextWrite*>(g_task_get_task_data(task));
  gsize written = 0;
  g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, &written, &write->error);
  write->written += written;
  g_idle_add_full(g_task_get_priority(task), go_on, task, nullptr);
}

void write_piece(GTask* task) {
  auto* write = static_cast<TextWrite*>(g_task_get_task_data(task));
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(write->bytes, &size));
  g_output_stream_write_all_async(
      write->stream, text + write->written, std::min(piece_size, size - write->written),
      g_task_get_priority(task), g_task_get_cancellable(task), piece_written, task);
}

void text_write_async(GdkContentProvider* provider, const char* mime_type, GOutputStream* stream,
                      int io_priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
  GTask* task = g_task_new(provider, cancellable, callback, data);
  g_task_set_priority(task, io_priority);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(&text_write_async));
  GBytes* bytes = bytes_for(text_provider(provider), mime_type);
  if (bytes == nullptr) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "no text as \"%s\"",
                            mime_type);
    g_object_unref(task);
    return;
  }
  auto* write = new TextWrite{g_bytes_ref(bytes), G_OUTPUT_STREAM(g_object_ref(stream))};
  g_task_set_task_data(task, write, [](gpointer finished) {
    auto* done = static_cast<TextWrite*>(finished);
    g_bytes_unref(done->bytes);
    g_object_unref(done->stream);
    if (done->error != nullptr) g_error_free(done->error);
    delete done;
  });
  if (g_bytes_get_size(bytes) == 0) {
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
    return;
  }
  write_piece(task);
}

gboolean text_write_finish(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void text_finalize(GObject* object) {
  TextProvider* self = text_provider(object);
  g_bytes_unref(self->utf8);
  if (self->local != nullptr) g_bytes_unref(self->local);
  auto* klass = reinterpret_cast<TextProviderClass*>(G_OBJECT_GET_CLASS(object));
  klass->parent_class->finalize(object);
}

void text_class_init(gpointer klass, gpointer) {
  auto* text_class = static_cast<TextProviderClass*>(klass);
  text_class->parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = text_finalize;
  auto* provider_class = GDK_CONTENT_PROVIDER_CLASS(klass);
  provider_class->ref_formats = text_formats;
  provider_class->write_mime_type_async = text_write_async;
  provider_class->write_mime_type_finish = text_write_finish;
}

GType text_provider_type() {
  // GLib keeps a type once registered; the function-local constant holds its id.
  static const GType type = g_type_register_static_simple(
      GDK_TYPE_CONTENT_PROVIDER, "PathmoleTextProvider", sizeof(TextProviderClass), text_class_init,
      sizeof(TextProvider), nullptr, G_TYPE_FLAG_FINAL);
  return type;
}

// A provider of `text` (UTF-8, `length` bytes, owned by the provider from now on).
GdkContentProvider* new_text_provider(char* text, gsize length) {
  auto* self = static_cast<TextProvider*>(g_object_new(text_provider_type(), nullptr));
  self->utf8 = g_bytes_new_take(text, length);
  const char* charset = nullptr;
  if (!g_get_charset(&charset)) {
    gsize converted = 0;
    char* local = g_convert_with_fallback(text, static_cast<gssize>(length), charset, "utf-8", "?",
                                          nullptr, &converted, nullptr);
    if (local != nullptr) {
      self->local = g_bytes_new_take(local, converted);
      OwnedText type = OwnedText::adopt(g_strdup_printf("text/plain;charset=%s", charset));
      self->local_type = g_intern_string(type.get());
    }
  }
  return GDK_CONTENT_PROVIDER(self);
}

// Puts the text of `clipboard`'s new content on it again as the shell's bytes, before the content
// itself: the requests for text take the bytes, every other kind (the web view's HTML, its own
// data) still the web view's content. `only` is the type (a GType) of the content to serve, or null
// for any content.
void serve_text(GdkClipboard* clipboard, gpointer only) {
  if (!gdk_clipboard_is_local(clipboard)) return;
  GdkContentProvider* content = gdk_clipboard_get_content(clipboard);
  if (content == nullptr || g_object_get_data(G_OBJECT(content), served_key) != nullptr) return;
  if (only != nullptr && G_OBJECT_TYPE(content) != GPOINTER_TO_SIZE(only)) return;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  char* text = nullptr;
  if (gdk_content_provider_get_value(content, &value, nullptr)) text = g_value_dup_string(&value);
  g_value_unset(&value);
  if (text == nullptr) return;

  GdkContentProvider* providers[] = {new_text_provider(text, std::strlen(text)),
                                     GDK_CONTENT_PROVIDER(g_object_ref(content))};
  auto served = adopt(gdk_content_provider_new_union(providers, 2));
  g_object_set_data(G_OBJECT(served.get()), served_key, GINT_TO_POINTER(1));
  gdk_clipboard_set_content(clipboard, served.get());
}

}  // namespace

void serve_clipboard_text(GdkDisplay* display) {
  // The type that GDK gives a union of providers, which is not public: that of an empty union.
  const GType web_view_content =
      G_OBJECT_TYPE(adopt(gdk_content_provider_new_union(nullptr, 0)).get());
  g_signal_connect(gdk_display_get_clipboard(display), "changed", G_CALLBACK(serve_text),
                   GSIZE_TO_POINTER(web_view_content));
  g_signal_connect(gdk_display_get_primary_clipboard(display), "changed", G_CALLBACK(serve_text),
                   GSIZE_TO_POINTER(web_view_content));
}

void set_clipboard_text(GdkClipboard* clipboard, const std::string& text) {
  auto served = adopt(new_text_provider(g_strndup(text.data(), text.size()), text.size()));
  g_object_set_data(G_OBJECT(served.get()), served_key, GINT_TO_POINTER(1));
  gdk_clipboard_set_content(clipboard, served.get());
}

}  // namespace pathmole::gtk
