// A minimal browser for the control's tests: one window, one web view in an
// ephemeral context with the control's web-process extension, and the
// cookie question of the extension answered from the engine's cookie store.
//
//   orv_test_webkit_browser EXTENSION_DIR URL SECONDS [COOKIE_DELAY_MS]
//
// With COOKIE_DELAY_MS the cookie answers are held back that long, as a
// busy browser's would be.
// A page titled "close-view" has its view destroyed, as a closed tab.
// It runs until SECONDS pass or it is terminated (exit 0), or until the web
// process ends (exit 2). Pages report their results to the test server; what
// they write to the console, and the exceptions they leave uncaught, are
// printed on stdout.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The extension's cookie message: "(ss)" address and name, answered "(s)".
constexpr char kCookieMessage[] = "orv-brenmar-cookie";

struct CookieQuestion {
    WebKitUserMessage* message;
    std::string name;
    std::string text;  // the answer, while it is held back
};

guint gCookieDelayMs = 0;

void Reply(CookieQuestion* question, const std::string& text) {
    webkit_user_message_send_reply(
        question->message,
        webkit_user_message_new(kCookieMessage, g_variant_new("(s)", text.c_str())));
    g_object_unref(question->message);
    delete question;
}

void AnswerCookies(GObject* source, GAsyncResult* result, gpointer data) {
    auto* question = static_cast<CookieQuestion*>(data);
    GList* cookies =
        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
    std::string text;
    for (GList* item = cookies; item; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        const std::string name = soup_cookie_get_name(cookie);
        if (!question->name.empty() && name != question->name) continue;
        if (!text.empty()) text += "; ";
        text += name + "=" + soup_cookie_get_value(cookie);
    }
    g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (gCookieDelayMs == 0) {
        Reply(question, text);
        return;
    }
    question->text = text;
    g_timeout_add(
        gCookieDelayMs,
        +[](gpointer held) -> gboolean {
            auto* q = static_cast<CookieQuestion*>(held);
            Reply(q, q->text);
            return G_SOURCE_REMOVE;
        },
        question);
}

gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
    if (std::string(webkit_user_message_get_name(message)) != kCookieMessage) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return FALSE;
    const char* url = nullptr;
    const char* name = nullptr;
    g_variant_get(parameters, "(&s&s)", &url, &name);
    auto* question = new CookieQuestion{WEBKIT_USER_MESSAGE(g_object_ref(message)), name, {}};
    WebKitCookieManager* cookies =
        webkit_web_context_get_cookie_manager(webkit_web_view_get_context(view));
    webkit_cookie_manager_get_cookies(cookies, url, nullptr, AnswerCookies, question);
    return TRUE;
}

int gExit = 0;

// The engine's own console output leaves the web process only when asked
// and then not reliably: every frame's console lines come here instead and
// go to stdout, one line each.
constexpr char kConsoleScript[] = R"js(
(() => {
  const post = (text) => window.webkit.messageHandlers.orvConsole.postMessage(text);
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level];
    console[level] = function (...args) {
      try {
        post(level + ': ' + args.map((a) => typeof a === 'string' ? a : JSON.stringify(a)).join(' '));
      } catch (error) {
        // A value that cannot be shown is no reason to fail the page's call.
      }
      return original.apply(this, args);
    };
  }
  // A page's script that throws would otherwise end without a word.
  window.addEventListener('error', (event) => {
    try {
      post('uncaught: ' + event.message + ' (' + event.filename + ':' + event.lineno + ':' +
           event.colno + ')');
    } catch (error) {}
  });
  window.addEventListener('unhandledrejection', (event) => {
    try {
      const reason = event.reason;
      const where = reason && reason.stack ? ' (' + reason.stack.split('\n')[0] + ')' : '';
      post('uncaught (in promise): ' + String(reason) + where);
    } catch (error) {}
  });
})();
)js";

void PrintConsole(WebKitUserContentManager* content) {
    webkit_user_content_manager_register_script_message_handler(content, "orvConsole");
    g_signal_connect(
        content, "script-message-received::orvConsole",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
            char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            std::printf("%s\n", text ? text : "");
            std::fflush(stdout);
            g_free(text);
        }),
        nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(kConsoleScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 64;
    if (argc == 5) gCookieDelayMs = static_cast<guint>(std::atoi(argv[4]));
    gtk_init(&argc, &argv);
    static std::string extensions = argv[1];
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    g_signal_connect(context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                         webkit_web_context_set_web_extensions_directory(c, extensions.c_str());
                     }),
                     nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    PrintConsole(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "user-message-received", G_CALLBACK(OnUserMessage), nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                         gExit = 2;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         const char* title = webkit_web_view_get_title(v);
                         if (title && std::string(title) == "close-view")
                             gtk_widget_destroy(GTK_WIDGET(v));
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_timeout_add_seconds(
        static_cast<guint>(std::atoi(argv[3])),
        +[](gpointer) -> gboolean {
            std::fprintf(stderr, "orv_test_webkit_browser: the time given has passed\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
    gtk_main();
    return gExit;
}
