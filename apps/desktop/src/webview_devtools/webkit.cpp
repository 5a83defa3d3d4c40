/*
 * Carries out two DevTools methods on a WebKitGTK view through WebKit's asynchronous calls. send
 * checks the parameters, then releases a heap record holding the caller's callback to WebKit as
 * user data; the completion function takes the record back, finishes the operation and calls done
 * once. Errors found before the start are returned by send itself, and done is not called for
 * them. Evaluation answers are reshaped into the nested "result" form that value reads.
 */
#include "apps/desktop/src/webview_devtools/webkit.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace morvalix::desktop::webview_devtools {

namespace {

using nlohmann::json;

// User data of one evaluation, released to WebKit at the start and owned again by on_evaluated or
// on_called, which frees it.
struct Call {
  std::function<void(Reply)> done;
};

// How a snapshot is written: PNG unless "format" asks for "jpeg", whose
// "quality" (0 to 100) is 80 unless given.
struct Still {
  std::function<void(Reply)> done;
  bool jpeg = false;
  int quality = 80;
};

// Cairo itself writes only PNG, so the surface is first copied into a pixbuf, whose saver knows
// JPEG. A surface without area is refused, and out is touched only on success.
bool encode_jpeg(cairo_surface_t* surface, int quality, std::string& out) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  if (width <= 0 || height <= 0) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
  if (!pixbuf) return false;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The saver takes its options as pairs of strings ended by a null pointer, so a quality of 80 is
  // passed as "80".
  const std::string q = std::to_string(quality);
  const gboolean saved =
      gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", q.c_str(), nullptr);
  g_object_unref(pixbuf);
  if (error) g_error_free(error);
  if (!saved) return false;
  // Copied by length, since JPEG data may contain zero bytes; the buffer belongs to this function
  // and is freed after the copy.
  out.assign(buffer, size);
  g_free(buffer);
  return true;
}

// Cairo calls this repeatedly with consecutive pieces of the file; closure is the string that
// collects them in order.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back what send released, so the record is freed on each return below.
  std::unique_ptr<Still> call(static_cast<Still*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    if (error) g_error_free(error);
    call->done(fail(ErrProtocol));
    return;
  }
  std::string image;
  const bool written = call->jpeg ? encode_jpeg(surface, call->quality, image)
                                  : cairo_surface_write_to_png_stream(surface, append_png, &image) == CAIRO_STATUS_SUCCESS;
  // The pixels are no longer needed once image holds the encoded bytes, and releasing the surface
  // here covers both the failure and the success path.
  cairo_surface_destroy(surface);
  if (!written) {
    call->done(fail(ErrProtocol));
    return;
  }
  // JSON strings must be UTF-8, which raw image bytes are not, so the image travels as Base64
  // text.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(image.data()), image.size());
  json out{{"data", encoded}};
  g_free(encoded);
  call->done(std::move(out));
}

// Null and arrays fall through to "object", as they do with JavaScript's typeof; shaped marks null
// with a subtype.
const char* type_of(JSCValue* v) {
  if (jsc_value_is_undefined(v)) return "undefined";
  if (jsc_value_is_number(v)) return "number";
  if (jsc_value_is_boolean(v)) return "boolean";
  if (jsc_value_is_string(v)) return "string";
  if (jsc_value_is_function(v)) return "function";
  return "object";
}

// WebKit's answer in the form of a DevTools Runtime.evaluate result with
// returnByValue: a value that cannot be handed back as JSON has none.
Reply shaped(JSCValue* v, GError* error) {
  // Three outcomes, as value later reads them: an error outside WebKit's JavaScript domain fails
  // at once, a script that threw carries exceptionDetails and becomes "cef_javascript_failed", and
  // another JavaScript error gives an object without a value, hence "cef_invalid_result". v is not
  // touched on this path.
  if (error) {
    if (error->domain != WEBKIT_JAVASCRIPT_ERROR) return fail(ErrProtocol);
    if (error->code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED) {
      return json{{"exceptionDetails", {{"text", error->message ? error->message : ""}}},
                  {"result", {{"type", "object"}, {"subtype", "error"}}}};
    }
    return json{{"result", {{"type", "object"}}}};
  }
  json result{{"type", type_of(v)}};
  if (jsc_value_is_null(v)) result["subtype"] = "null";
  // The number 2 gives {"result":{"type":"number","value":2}}, while undefined gives only its
  // type. Null passes this test and keeps an explicit null value.
  if (!jsc_value_is_undefined(v) && !jsc_value_is_function(v)) {
    if (char* text = jsc_value_to_json(v, 0)) {
      // With exceptions turned off, bad text yields a discarded value instead of a throw, which
      // would otherwise leave through WebKit's C callback.
      auto parsed = json::parse(text, nullptr, false);
      g_free(text);
      if (!parsed.is_discarded()) result["value"] = std::move(parsed);
    }
  }
  return json{{"result", std::move(result)}};
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The reply holds its own copy of the data, so the value and the error can be released after
  // done returns.
  call->done(shaped(v, error));
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  // Each start call has its own finish function, which is why this callback exists beside
  // on_evaluated.
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  call->done(shaped(v, error));
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
}

// Whether the text reads as the body of an async function. Only the parser
// of a context of our own sees it: nothing runs, and no page is involved.
bool parses(const std::string& function) {
  // Created at the first check and kept for the life of the process, so later checks need no new
  // context.
  static JSCContext* const checker = jsc_context_new();
  JSCException* exception = nullptr;
  const JSCCheckSyntaxResult r =
      jsc_context_check_syntax(checker, function.data(), static_cast<gssize>(function.size()),
                               JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &exception);
  // A syntax error also hands over an exception object; only the result code matters, but the
  // object still has to be released.
  if (exception) g_object_unref(exception);
  return r == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
}

// An expression is returned from an async function, whose promise WebKit
// awaits; any other program (statements, a throw) runs as a script whose
// completion value is the answer, unawaited. The newline keeps a trailing
// line comment from swallowing the parenthesis.
void evaluate(WebKitWebView* view, const std::string& expression, bool await_promise, std::unique_ptr<Call> call) {
  const std::string body = "return (" + expression + "\n);";
  // The check wraps the body in a function because a bare return is no valid script, while
  // WebKit's call wants the body alone. "load()" parses and is awaited; "let a = 1; a" does not
  // fit inside the parentheses and runs as a script.
  if (await_promise && parses("(async function() {\n" + body + "\n})")) {
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_called, call.release());
    return;
  }
  webkit_web_view_evaluate_javascript(view, expression.data(), static_cast<gssize>(expression.size()), nullptr,
                                      nullptr, nullptr, on_evaluated, call.release());
}

}  // namespace

Result<void> send(WebKitWebView* view, std::string_view method, const nlohmann::json& params,
                  std::function<void(Reply)> done) {
  if (method == "Page.captureScreenshot") {
    // Owned here until the snapshot starts, so a return for a bad parameter frees it without
    // calling done.
    auto still = std::make_unique<Still>(Still{std::move(done)});
    if (params.is_object()) {
      if (auto f = params.find("format"); f != params.end()) {
        if (!f->is_string()) return fail(ErrProtocol);
        const auto& format = f->get_ref<const std::string&>();
        if (format != "png" && format != "jpeg") return fail(ErrProtocol);
        still->jpeg = format == "jpeg";
      }
      if (auto q = params.find("quality"); q != params.end()) {
        // Checked at 64 bits before the narrowing to int: 4294967376 is refused instead of being
        // cut down to 80. The check applies to PNG requests too, though only the JPEG path uses
        // the number.
        if (!q->is_number_integer() || q->get<std::int64_t>() < 0 || q->get<std::int64_t>() > 100) {
          return fail(ErrProtocol);
        }
        still->quality = q->get<int>();
      }
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, still.release());
    return {};
  }
  auto call = std::make_unique<Call>(Call{std::move(done)});
  if (method == "Runtime.evaluate") {
    auto expression = params.is_object() ? params.find("expression") : params.end();
    if (!params.is_object() || expression == params.end() || !expression->is_string()) return fail(ErrProtocol);
    auto await_promise = params.find("awaitPromise");
    // A missing or non-boolean awaitPromise counts as false and does not fail the request.
    const bool awaited = await_promise != params.end() && await_promise->is_boolean() && await_promise->get<bool>();
    evaluate(view, expression->get<std::string>(), awaited, std::move(call));
    return {};
  }
  return fail(ErrProtocol);
}

}  // namespace morvalix::desktop::webview_devtools
