/*
 * Runs the GTK progress window on a thread of its own, which owns the default main context; the
 * flow's thread only queues requests to it with g_main_context_invoke_full. Start launches Run,
 * which builds the window, marks it ready and enters gtk_main. Close queues gtk_main_quit and
 * joins the thread, or detaches it when the thread does not end in time. Post waits a bounded time
 * for its request; Send does not wait but tracks unapplied requests, so a stalled display stops
 * further sends. widgets is non-null only while the window exists, and each request reads it under
 * the mutex.
 */
#include "upgrade/flow/ProgressDialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/TextUtils.h"
#include "platform/Environment.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

// How long a request to the window's thread may take before the caller goes
// on without it; a stuck display must not stall the update.
constexpr auto kCallBound = std::chrono::seconds(5);

std::string Utf8(const std::wstring& text) { return WideToNarrow(text.c_str(), "UTF-8"); }

// One request to the window's thread; shared, so that a caller that stopped
// waiting leaves nothing dangling.
struct Request {
    std::function<void()> apply;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

gboolean RunRequest(gpointer data) {
    // data is a heap-held shared_ptr owned by the queued source, and FreeRequest deletes it. The
    // Request therefore lives as long as either the caller or the source holds it.
    auto* request = static_cast<std::shared_ptr<Request>*>(data);
    (*request)->apply();
    {
        std::lock_guard<std::mutex> lock((*request)->mutex);
        (*request)->finished = true;
    }
    (*request)->done.notify_all();
    return G_SOURCE_REMOVE;
}

void FreeRequest(gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); }

// Used once the display has stopped taking requests, so that Close does not wait on a Post.
gboolean QuitLoop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The window manager's close button and Alt+F4 arrive here: refused.
gboolean RefuseClose(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace

struct ProgressDialog::Widgets {
    GtkWidget* window = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* bar = nullptr;
};

ProgressDialog::~ProgressDialog() {
    // A joinable std::thread must not be destroyed, or the program terminates, so the destructor
    // closes first.
    if (thread.joinable()) Close();
}

bool ProgressDialog::Start() {
    // A second Start while a thread runs, or one that was never joined, returns false.
    if (thread.joinable()) return false;
    // Clears every flag an earlier run left, so the single dialog can show a window again.
    ended = false;
    closing = false;
    givenUp = false;
    barQueued = false;
    sentPosition = -1;
    inFlight.clear();
    sent = 0;
    applied = 0;
    try {
        // std::thread throws system_error when no thread can be made.
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ProgressDialog::Run() {
    bool acquired = false;
    try {
        // acquired is set through the reference before any later GTK call can throw, so the
        // context is still released after a failure.
        ShowWindow(acquired);
    } catch (...) {
        // A GTK that cannot be loaded, or fails in it: the update goes on
        // as it does without a display.
    }
    {
        // Cleared again in case ShowWindow threw after publishing its stack-held widgets.
        std::lock_guard<std::mutex> lock(mutex);
        widgets = nullptr;
        ready = false;
    }
    if (acquired) {
        try {
            g_main_context_release(nullptr);
        } catch (...) {
            // Acquired through the same library: it cannot fail to load now.
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // ended wakes both WaitReady and the wait in Close.
        ended = true;
    }
    changed.notify_all();
}

void ProgressDialog::ShowWindow(bool& acquired) {
    // With neither display variable set no window is tried, and Run's ended flag lets WaitReady
    // return false early.
    if (orv::platform::EnvValue("DISPLAY").empty() &&
        orv::platform::EnvValue("WAYLAND_DISPLAY").empty())
        return;
    // Owning the default context keeps every GTK call on this thread: the
    // flow's requests are queued to it, never run on the caller's thread.
    if (!g_main_context_acquire(nullptr)) return;
    acquired = true;
    // gtk_init_check returns false without a usable display instead of exiting.
    if (!gtk_init_check(nullptr, nullptr)) return;
    Widgets shown;
    shown.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A dialog, so that window managers give it no minimize button.
    gtk_window_set_type_hint(GTK_WINDOW(shown.window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_deletable(GTK_WINDOW(shown.window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(shown.window), FALSE);
    gtk_window_set_position(GTK_WINDOW(shown.window), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(shown.window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(shown.window), 360, -1);
    g_signal_connect(shown.window, "delete-event", G_CALLBACK(RefuseClose), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    shown.label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(shown.label), 0.0f);
    shown.bar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), shown.label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), shown.bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(shown.window), box);
    // The title bar keeps its title and nothing else: the window manager
    // may move the window, never close, minimize, maximize or resize it.
    gtk_widget_realize(shown.window);
    GdkWindow* frame = gtk_widget_get_window(shown.window);
    gdk_window_set_functions(frame, GDK_FUNC_MOVE);
    gdk_window_set_decorations(frame, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE));
    gtk_widget_show_all(shown.window);
    bool run;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A Close that gave up waiting for the window must not leave it up.
        run = !closing;
        // Points at this stack frame; it is cleared below before the window is destroyed.
        widgets = &shown;
        ready = run;
    }
    changed.notify_all();
    // When Close has already asked, the loop is skipped and the window goes at once.
    if (run) gtk_main();
    {
        std::lock_guard<std::mutex> lock(mutex);
        widgets = nullptr;
    }
    // Pending events are drained so that the destroy takes effect before the thread releases the
    // context.
    gtk_widget_destroy(shown.window);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Returns early when the thread ends without a window, so a missing display costs no full wait.
bool ProgressDialog::WaitReady(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                     [this] { return ready.load() || ended.load(); });
    return ready.load();
}

// False when the request has not run within kCallBound. It may still run later, and its lambda
// captures this.
bool ProgressDialog::Post(std::function<void(Widgets&)> apply) {
    auto request = std::make_shared<Request>();
    request->apply = [this, apply = std::move(apply)] {
        std::lock_guard<std::mutex> lock(mutex);
        if (widgets) apply(*widgets);
    };
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunRequest,
                               new std::shared_ptr<Request>(request), FreeRequest);
    std::unique_lock<std::mutex> lock(request->mutex);
    return request->done.wait_for(lock, kCallBound, [&] { return request->finished; });
}

bool ProgressDialog::PostWhenReady(std::function<void(Widgets&)> apply) {
    // Returns false without queueing anything when the window is not ready.
    return ready.load() && Post(std::move(apply));
}

// An entry is done once applied reaches its number. Example: with sent 5 and applied 3, entries 1
// to 3 go; the display is stalled only if entry 4 has waited more than five seconds.
bool ProgressDialog::Stalled() {
    const unsigned long done = applied.load();
    while (!inFlight.empty() && inFlight.front().first <= done) inFlight.pop_front();
    if (inFlight.empty() ||
        std::chrono::steady_clock::now() - inFlight.front().second <= kCallBound)
        return false;
    // The display has stopped taking requests: none are queued after it.
    givenUp = true;
    return true;
}

void ProgressDialog::Send(std::function<void(Widgets&)> apply) {
    // Once givenUp is set, nothing more is sent until the next Start.
    if (!ready.load() || givenUp.load() || Stalled()) return;
    // Recorded before queueing, so Stalled sees it even if it never runs.
    inFlight.emplace_back(++sent, std::chrono::steady_clock::now());
    auto request = std::make_shared<Request>();
    request->apply = [this, apply = std::move(apply)] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (widgets) apply(*widgets);
        }
        applied.fetch_add(1);
    };
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunRequest,
                               new std::shared_ptr<Request>(request), FreeRequest);
}

void ProgressDialog::SetRange(int newLow, int newHigh) {
    low = newLow;
    high = newHigh;
    // Forgets the last position, so the next SetPos is sent even when the value is the same.
    sentPosition = -1;
}

void ProgressDialog::SetPos(int position) {
    int span = high - low;
    // An empty or inverted range shows nothing.
    if (span <= 0 || position == sentPosition) return;
    sentPosition = position;
    // Example: range 0 to 100 and position 37 give 0.37; positions outside the range clamp to 0 or
    // 1.
    wantedFraction = std::clamp(static_cast<double>(position - low) / span, 0.0, 1.0);
    // One queued request shows whatever position is newest when it runs.
    if (barQueued.exchange(true)) {
        Stalled();
        return;
    }
    Send([this](Widgets& w) {
        // Cleared before the fraction is read, so a SetPos that comes after the read queues a new
        // request.
        barQueued = false;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), wantedFraction.load());
    });
}

void ProgressDialog::SetText(const std::wstring& newText) {
    // Text that has not changed is not sent again.
    if (!ready.load() || newText == text) return;
    text = newText;
    Send([shown = Utf8(newText)](Widgets& w) {
        gtk_label_set_text(GTK_LABEL(w.label), shown.c_str());
    });
}

void ProgressDialog::SetTitle(const std::wstring& title) {
    Send([shown = Utf8(title)](Widgets& w) {
        gtk_window_set_title(GTK_WINDOW(w.window), shown.c_str());
    });
}

// Returns true when the thread ended and was joined, false when it was detached.
bool ProgressDialog::Close() {
    if (!thread.joinable()) return true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    // Clearing ready stops any further Send or PostWhenReady. A window that never became ready
    // instead sees closing when it is published.
    if (ready.exchange(false)) {
        // With a stalled display the quit is queued without waiting, and the wait below lasts zero
        // seconds.
        if (givenUp.load())
            g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, QuitLoop, nullptr, nullptr);
        else if (!Post([](Widgets&) { gtk_main_quit(); }))
            givenUp = true;
    }
    std::unique_lock<std::mutex> lock(mutex);
    bool done = changed.wait_for(lock, givenUp.load() ? std::chrono::seconds(0) : kCallBound,
                                 [this] { return ended.load(); });
    lock.unlock();
    if (done)
        thread.join();
    else
        thread.detach();
    return done;
}

double ProgressDialog::ShownFraction() {
    // Stays -1 when the window is not ready or the request times out.
    double fraction = -1;
    PostWhenReady(
        [&](Widgets& w) { fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w.bar)); });
    return fraction;
}

std::string ProgressDialog::ShownTitle() {
    std::string title;
    PostWhenReady([&](Widgets& w) {
        const char* shown = gtk_window_get_title(GTK_WINDOW(w.window));
        title = shown ? shown : "";
    });
    return title;
}

std::string ProgressDialog::ShownText() {
    std::string shown;
    PostWhenReady([&](Widgets& w) { shown = gtk_label_get_text(GTK_LABEL(w.label)); });
    return shown;
}

// True when a close request leaves the window visible with no close control, since RefuseClose
// turns the delete event down.
bool ProgressDialog::AskToCloseAsUser() {
    bool stayed = false;
    PostWhenReady([&](Widgets& w) {
        gtk_window_close(GTK_WINDOW(w.window));
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        stayed =
            gtk_widget_get_visible(w.window) && !gtk_window_get_deletable(GTK_WINDOW(w.window));
    });
    return stayed;
}

bool ProgressDialog::SaveScreenshot(const std::string& pngPath) {
    bool saved = false;
    PostWhenReady([&](Widgets& w) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        GdkWindow* window = gtk_widget_get_window(w.window);
        if (!window) return;
        GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                        gdk_window_get_height(window));
        if (!picture) return;
        saved = gdk_pixbuf_save(picture, pngPath.c_str(), "png", nullptr, nullptr);
        g_object_unref(picture);
    });
    return saved;
}

// Example: total 200 and done 50 give 25. Both are read as unsigned and multiplied in 64 bits,
// values over 100 are capped at 100, and a zero total gives -1, which the callback skips.
int ProgressDialog::Percentage(int total, int done) {
    if (total == 0) return -1;
    uint64_t percent =
        static_cast<uint64_t>(static_cast<unsigned>(done)) * 100 / static_cast<unsigned>(total);
    return static_cast<int>(std::min<uint64_t>(percent, 100));
}

ProgressDialog& TheProgressDialog() {
    // A function-local static: one dialog for the process, built on first use.
    static ProgressDialog dialog;
    return dialog;
}

void UpgradeProgressCallback(int, int total, int done, const wchar_t*) {
    ProgressDialog& dialog = TheProgressDialog();
    // Progress is dropped while IsReady is false, including every call when there is no display.
    if (!dialog.IsReady()) return;
    int percent = ProgressDialog::Percentage(total, done);
    // SetPos itself sends only a changed position.
    if (percent >= 0) dialog.SetPos(percent);
}

}  // namespace ORVBRENMARHOST_NAMESPACE
