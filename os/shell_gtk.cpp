// The GTK shell: GTK's main loop on the main thread, windows with WebKit web
// views, and the program's URI scheme on WebKit's default context, where it is
// registered as secure and CORS-enabled so the page's fetch, WebCrypto and
// Origin header behave as on an https origin, and its redirects are followed
// as a browser's fetch would (os/scheme_redirect.h). Dialogs belong to the
// window their owner names.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "os/gtk_window.h"
#include "os/loop_queue.h"
#include "os/scheme_redirect.h"
#include "os/shell.h"
#include "os/window_state.h"

namespace vt::os {
namespace {

// Hands `fn` to GLib's main context, from whichever thread calls. A C callback carries a single
// pointer, so the function is moved to the heap, and the destroy notify frees it when the source
// goes, whether or not it ran. This path bypasses the loop queue, so it is not refused once that
// queue has ended.
void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Makes the source run once; otherwise `fn` would be called again on each turn of the
        // loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The web view takes the body at once, so a file body is read whole (on the
// thread that answers, never the loop's).
void read_file_body(SchemeResponse& r) {
  if (!r.file) return;
  // A failed read replaces the whole response, status and headers included, so the page sees a 500
  // with the reason and not a success with an empty body.
  auto bytes = r.file->read_all();
  if (bytes) r.body = std::move(*bytes);
  else r = SchemeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Couldn't read the file: " + bytes.error_text()};
  // Lets go of the file here, so it does not travel with the response to the main loop.
  r.file.reset();
}

// Runs on the main loop and uses up the reference to the request that PendingRequest took, so it
// must be called once per request.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse r) {
  // Copies the body, so the stream does not depend on `r`, which ends with this call while WebKit
  // may still be reading.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    // WebKit takes the content type through a setter of its own, so it is passed there as well as
    // in the header list. Header names are compared without regard to case.
    if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

// One request waiting for its answer; dropped unanswered, it answers 500.
struct PendingRequest {
  WebKitURISchemeRequest* request;
  // Whoever sets this first settles the request; later calls to `answer` or `fail` return at once.
  // The exchange is atomic because answers may come from different threads, and a second finish
  // would release the request twice.
  std::atomic<bool> done{false};
  // Keeps the request alive after WebKit's callback has returned, until the answer is delivered.
  explicit PendingRequest(WebKitURISchemeRequest* r) : request(r) { g_object_ref(r); }
  void answer(SchemeResponse r) {
    if (done.exchange(true)) return;
    // Done on the answering thread, before the hand-over, so that a large file does not hold up
    // the main loop.
    read_file_body(r);
    // The job captures the bare pointer and not this object, which may be gone by the time the job
    // runs; when called from the destructor it surely is.
    WebKitURISchemeRequest* req = request;
    run_on_main([req, r = std::move(r)]() mutable { finish_request(req, std::move(r)); });
  }
  // The page's request fails as a network error does.
  void fail(std::string text) {
    if (done.exchange(true)) return;
    WebKitURISchemeRequest* req = request;
    run_on_main([req, text = std::move(text)] {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
      webkit_uri_scheme_request_finish_error(req, error);
      g_error_free(error);
      g_object_unref(req);
    });
  }
  // Does nothing if the request was already settled, since `answer` checks the flag first.
  ~PendingRequest() {
    answer(SchemeResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "the request was dropped"});
  }
};

std::string read_stream(GInputStream* in) {
  std::string out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    // Zero is the end of the stream and a negative count an error; both stop the loop, and what
    // was read so far is returned.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// The loop's jobs run from an idle source per job; the source holds the queue
// weakly, so one that outlives its shell finds nothing to run.
void wake_loop(const std::weak_ptr<LoopQueue>& queue) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // One run may take several queued jobs, so a later source can find the queue already
        // empty, which does no harm.
        if (auto q = static_cast<std::weak_ptr<LoopQueue>*>(p)->lock()) q->run_pending();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<LoopQueue>(queue), [](gpointer p) { delete static_cast<std::weak_ptr<LoopQueue>*>(p); });
}

// Talks to GDK directly, so it has to run on the GTK thread; `monitors` gets it there through the
// loop queue.
Result<std::vector<Monitor>> list_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Error{"there is no display"};
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_from_gdk(m));
  return out;
}

// Every window's icon, at the sizes given (PNG images); one that cannot be
// read is left out.
void set_default_icons(const std::vector<std::string>& images) {
  GList* icons = nullptr;
  for (const std::string& png : images) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool wrote =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // The loader must be closed even after a failed write, before it is released, so the close
    // stands first in the condition and `wrote` second.
    const bool read = gdk_pixbuf_loader_close(loader, nullptr) && wrote;
    // The pixbuf belongs to the loader, so the list takes a reference of its own before the loader
    // is released.
    if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  // With no readable image the default icon is left alone. GTK keeps its own references, so the
  // list can be freed right after.
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// The response of the Add-music dialog's folder button.
constexpr int kFolderResponse = 1;

// Both letter cases, as the extension test of the library ignores case; an
// extension "*" matches every file.
void add_filter(GtkWidget* dialog, const FileDialogFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const std::string& ext : f.extensions) {
    // Builds a glob with one bracket pair per letter: "mp3" becomes "*.[mM][pP]3". Extensions are
    // expected without their dot.
    std::string pattern = ext == "*" ? "*" : "*.";
    if (ext != "*") {
      for (char c : ext) {
        // The cast matters: the character functions are undefined for negative values, which a
        // plain char can hold for bytes outside ASCII.
        if (std::isalpha(static_cast<unsigned char>(c))) {
          pattern += '[';
          pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          pattern += ']';
        } else {
          pattern += c;
        }
      }
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  // The chooser takes ownership of the filter, so it is not released here.
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
}

// The single folder selected, else the folder shown; none unless it is an existing folder.
std::optional<std::filesystem::path> chosen_folder(GtkFileChooser* chooser) {
  std::optional<std::filesystem::path> folder;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  std::error_code ec;
  // Several selected names, or a single one that is a file, fall through to the folder shown. The
  // error code overload reports an unreadable path as false where the other would throw.
  if (names && !names->next && std::filesystem::is_directory(static_cast<char*>(names->data), ec))
    folder = std::filesystem::path(static_cast<char*>(names->data));
  g_slist_free_full(names, g_free);
  if (!folder) {
    if (char* shown = gtk_file_chooser_get_current_folder(chooser)) {
      folder = std::filesystem::path(shown);
      g_free(shown);
    }
  }
  // Checks the shown folder too, which may have been removed while the dialog was open.
  if (folder && !std::filesystem::is_directory(*folder, ec)) folder.reset();
  return folder;
}

class GtkShell : public Shell {
 public:
  explicit GtkShell(ShellOptions options) : automation_(options.automation) {
    // The queue stores this callback, so a strong pointer in it would make the queue own itself
    // and never be freed.
    loop_->set_wake([weak = std::weak_ptr<LoopQueue>(loop_)] { wake_loop(weak); });
    // Without a file name there is no store, and windows are then given a null state pointer.
    if (!options.window_state_file.empty()) state_ = std::make_unique<WindowStateStore>(options.window_state_file);
    set_default_icons(options.window_icons);
    if (automation_) {
      WebKitWebContext* ctx = webkit_web_context_get_default();
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    // Replaces GTK's own handler for the whole process, so `on_gdk_event` has to pass on what it
    // does not handle itself.
    gdk_event_handler_set(on_gdk_event, this, nullptr);
  }
  ~GtkShell() override {
    // Puts GTK's normal handling back, because the installed handler holds a pointer to this
    // shell.
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  }

  Status register_scheme(const std::string& scheme, SchemeHandler handler) override {
    if (handlers_.count(scheme)) return Error{"the scheme \"" + scheme + "\" is already registered"};
    // WebKit is given the address of this slot below. A map keeps its elements in place as others
    // are added, and entries are never erased, so the pointer holds while the shell lives.
    auto& slot = handlers_[scheme];
    slot = std::move(handler);
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        ctx, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* handler = static_cast<SchemeHandler*>(data);
          SchemeRequest r;
          const char* method = webkit_uri_scheme_request_get_http_method(request);
          r.method = method ? method : "GET";
          r.url = webkit_uri_scheme_request_get_uri(request);
          if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                h,
                [](const char* name, const char* value, gpointer out) {
                  static_cast<HeaderList*>(out)->emplace_back(name, value);
                },
                &r.headers);
          }
          if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            r.body = read_stream(body);
            // The body stream is handed over with a reference, which is released here.
            g_object_unref(body);
          }
          // Shared with the callback: if all its copies are dropped without being called, the
          // destructor still answers the page.
          auto pending = std::make_shared<PendingRequest>(request);
          serve_following_redirects(*handler, std::move(r), run_on_main, [pending](Result<SchemeResponse> resp) {
            // A response of whatever status reaches the page as an answer; only an Error makes the
            // fetch fail as a network error does.
            if (resp)
              pending->answer(std::move(*resp));
            else
              pending->fail(resp.error_text());
          });
        },
        &slot, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
    return {};
  }

  Result<std::shared_ptr<Window>> build_window(WindowOptions options) override {
    if (options.label.empty()) return Error{"a window needs a label"};
    if (window(options.label)) return Error{"a window labelled \"" + options.label + "\" already exists"};
    GtkWebWindow::Deps deps;
    // These callbacks hold the shell by plain pointer, so a window must not use them after the
    // shell is gone.
    deps.dispatch = [this](std::function<void()> fn) { dispatch(std::move(fn)); };
    deps.loop = loop_;
    deps.find = [this](const std::string& label) { return gtk_window(label); };
    deps.on_destroyed = [this](GtkWebWindow& gone) { forget(gone.label()); };
    // Borrowed: the shell keeps ownership of the store, and the pointer is null when no state file
    // was given.
    deps.state = state_.get();
    deps.automation = automation_;
    // Lets a window list the dialogs it opens itself, so that `exit` can cancel them along with
    // the shell's own.
    deps.track_dialog = [this](GtkWidget* dialog, bool open) {
      if (open)
        open_dialogs_.push_back(dialog);
      else
        std::erase(open_dialogs_, dialog);
    };
    auto w = std::make_shared<GtkWebWindow>(std::move(options), std::move(deps));
    // Done before the lock is taken, since the callbacks above that look up or forget a window
    // lock `mu_` themselves.
    w->create_widgets();
    std::lock_guard lock(mu_);
    windows_[w->label()] = w;
    // Set by the first build and kept after that window goes, so automation does not move on to
    // another window.
    if (first_label_.empty()) first_label_ = w->label();
    return std::shared_ptr<Window>(w);
  }

  std::shared_ptr<Window> window(const std::string& label) const override { return gtk_window(label); }

  void dispatch(std::function<void()> fn) override { (void)loop_->post(std::move(fn)); }

  Status run_on_main_thread(std::function<void()> job) override { return loop_->run_or_post(std::move(job)); }

  Result<std::vector<Monitor>> monitors() override { return loop_->ask<std::vector<Monitor>>(list_monitors); }

  Result<std::optional<Monitor>> primary_monitor() override {
    return loop_->ask<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return Error{"there is no display"};
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // Having no primary monitor is a success with an empty value; only a missing display is an
      // error.
      return m ? std::optional<Monitor>(monitor_from_gdk(m)) : std::nullopt;
    });
  }

  void pick_folder(FolderDialogOptions options, FolderDialogDone done) override {
    // The whole dialog runs inside one loop job, so the caller returns at once and `done` is
    // called later on the loop thread. Cancelling or closing the dialog gives `done` an empty
    // value.
    dispatch([this, options = std::move(options), done = std::move(done)] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr,
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      belong_to(dialog, options.owner_label);
      // Enter on a typed location chooses it, as in other file dialogs.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      if (options.start_folder)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start_folder->c_str());
      std::optional<std::filesystem::path> chosen;
      if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = std::filesystem::path(name);
          g_free(name);
        }
      }
      // Destroyed before `done` runs, so the callback may take its time or open another dialog
      // without this one still on screen.
      gtk_widget_destroy(dialog);
      done(std::move(chosen));
    });
  }

  void show_error(ErrorDialogOptions options) override {
    // Unlike the pickers, this is not dispatched: it runs on the calling thread, which must be
    // GTK's, and returns once the user has closed the dialog. The "%s" keeps a percent sign in the
    // message from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               options.message.c_str());
    if (!options.detail.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    run_dialog(dialog);
    gtk_widget_destroy(dialog);
  }

  void pick_save_file(SaveDialogOptions options, SaveDialogDone done) override {
    dispatch([this, options = std::move(options), done = std::move(done)] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      belong_to(dialog, options.owner_label);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // GTK asks the user before it accepts the name of an existing file, so `done` may receive a
      // path that already exists.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      for (const FileDialogFilter& f : options.filters) add_filter(dialog, f);
      if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
      // Sets a suggested name, which need not exist yet.
      gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
      std::optional<std::filesystem::path> chosen;
      if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          chosen = std::filesystem::path(name);
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      done(std::move(chosen));
    });
  }

  void pick_files(FileDialogOptions options, FilesDialogDone done) override {
    dispatch([this, options = std::move(options), done = std::move(done)] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      belong_to(dialog, options.owner_label);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      for (const FileDialogFilter& f : options.filters) add_filter(dialog, f);
      std::vector<std::filesystem::path> chosen;
      if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* n = names; n; n = n->next) {
          chosen.emplace_back(static_cast<char*>(n->data));
          // Each name is freed once the path has copied it, so only the list cells remain to be
          // freed after the loop.
          g_free(n->data);
        }
        g_slist_free(names);
      }
      gtk_widget_destroy(dialog);
      done(std::move(chosen));
    });
  }

  void pick_music(MusicDialogOptions options, MusicDialogDone done) override {
    dispatch([this, options = std::move(options), done = std::move(done)] {
      // The folder button's last word is its mnemonic: "Add this folder" answers Alt+F.
      std::string folder_label = options.folder_button;
      // A label that already has an underscore keeps the mnemonic it came with.
      if (folder_label.find('_') == std::string::npos) {
        size_t last = folder_label.rfind(' ');
        // In "Add this folder" the last space is at index 8, so the underscore goes in at 9 and
        // gives "Add this _folder". A label of one word gets it at the front.
        folder_label.insert(last == std::string::npos ? 0 : last + 1, "_");
      }
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, folder_label.c_str(),
                                                      kFolderResponse, options.accept_label.c_str(),
                                                      GTK_RESPONSE_ACCEPT, nullptr);
      belong_to(dialog, options.owner_label);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      for (const FileDialogFilter& f : options.filters) add_filter(dialog, f);
      std::optional<std::filesystem::path> start = options.start_folder;
      // The folder remembered from an earlier dialog wins over the given start folder, but only if
      // the caller asked for that and there is one.
      if (options.remember_place && last_music_folder_) start = last_music_folder_;
      if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
      MusicDialogAnswer answer;
      // Only the folder button without a usable folder comes round again; the other outcomes leave
      // the loop. The dialog survives each run, so it can be run again with the user's selection
      // intact.
      for (;;) {
        int response = run_dialog(dialog);
        // GTK's own response ids are negative, so this positive one cannot be mistaken for them.
        if (response == kFolderResponse) {
          if (auto folder = chosen_folder(chooser)) {
            answer.kind = MusicDialogAnswer::Kind::folder;
            answer.folder = *folder;
            break;
          }
          continue;  // not an existing folder: the dialog stays open
        }
        // On cancel or close neither branch is taken, and the answer keeps the values it was
        // created with.
        if (response == GTK_RESPONSE_ACCEPT) {
          answer.kind = MusicDialogAnswer::Kind::files;
          GSList* names = gtk_file_chooser_get_filenames(chooser);
          for (GSList* n = names; n; n = n->next) {
            answer.files.emplace_back(static_cast<char*>(n->data));
            g_free(n->data);
          }
          g_slist_free(names);
        }
        break;
      }
      // Reached on each outcome, so the place is remembered after a cancel too. It is the folder
      // being shown, not the one chosen, and must be read before the dialog is destroyed.
      if (options.remember_place) {
        if (char* folder = gtk_file_chooser_get_current_folder(chooser)) {
          last_music_folder_ = std::filesystem::path(folder);
          g_free(folder);
        }
      }
      gtk_widget_destroy(dialog);
      done(std::move(answer));
    });
  }

  int run(std::function<void()> on_ready) override {
    // Binding comes first, so that `on_ready` and the jobs after it find themselves on the loop
    // thread.
    loop_->bind_to_this_thread();
    dispatch(std::move(on_ready));
    gtk_main();
    // What is still queued is dropped unrun; later hand-overs are refused.
    loop_->end();
    std::map<std::string, std::shared_ptr<GtkWebWindow>> windows;
    {
      std::lock_guard lock(mu_);
      // Copied so that the states are saved without holding `mu_`; the copy also keeps the windows
      // alive meanwhile. Windows already forgotten are not in the map and are not saved here.
      windows = windows_;
    }
    for (auto& [label, w] : windows) w->save_state();
    return exit_code_.load();
  }

  void exit(int code) override {
    // Stored before the job is queued, so `run` finds it once the main loop quits. The rest is
    // dispatched because the dialog list and GTK belong to the loop thread.
    exit_code_ = code;
    dispatch([this] {
      // A dialog's own loop would hold the exit until the user answered it,
      // and a page waiting on its dialog would not let its window go. A
      // response may end a page dialog, which leaves the list: a copy.
      std::vector<GtkWidget*> open = open_dialogs_;
      for (GtkWidget* d : open) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      gtk_main_quit();
    });
  }

  bool on_loop_thread() const override { return loop_->on_loop_thread(); }

 private:
  // Returns a shared pointer, so the window stays alive for the caller even if it is forgotten
  // right after the lock is released.
  std::shared_ptr<GtkWebWindow> gtk_window(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  // A page's question is modal to its window, and GTK drops a close request
  // of a window under a modal dialog: the user's close of a window whose
  // page asks something goes to the window all the same, so its close flow
  // (a second close goes through) holds while the question shows.
  static void on_gdk_event(GdkEvent* event, gpointer p) {
    // The window is returned with the lock already released, which `request_close` needs: closing
    // may lead to `forget`, and that takes the same lock.
    if (event->type == GDK_DELETE)
      if (auto w = static_cast<GtkShell*>(p)->window_under_page_question(event->any.window)) return w->request_close();
    // Everything else goes the normal way; without this call GTK would see no events at all.
    gtk_main_do_event(event);
  }

  std::shared_ptr<GtkWebWindow> window_under_page_question(GdkWindow* gdk_window) const {
    std::lock_guard lock(mu_);
    for (const auto& [label, w] : windows_)
      if (w->window_widget() && gtk_widget_get_window(w->window_widget()) == gdk_window && w->page_question_open())
        return w;
    return nullptr;
  }

  // On the loop thread: the dialog stands over the window labelled `owner`
  // and takes its input until answered; with no such window it has no owner.
  void belong_to(GtkWidget* dialog, const std::string& owner) {
    std::shared_ptr<GtkWebWindow> w = owner.empty() ? nullptr : gtk_window(owner);
    // A window whose widget is gone counts as no owner. The dialog is made modal in either case.
    if (w && w->window_widget()) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window_widget()));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  }

  // On the loop thread: runs a modal dialog, known to `exit` meanwhile.
  gint run_dialog(GtkWidget* dialog) {
    open_dialogs_.push_back(dialog);
    // Runs a nested main loop, so other jobs go on meanwhile and may open more dialogs. These can
    // end in a different order, which is why the entry is removed by value and not from the end.
    gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    std::erase(open_dialogs_, dialog);
    return answer;
  }

  // A WebDriver session drives the program's own first window rather than a
  // browser window of its own: the page under test is the program's.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vantz-tolve-dj");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                       auto* shell = static_cast<GtkShell*>(p);
                       std::string first;
                       {
                         // The lock is released before `gtk_window`, which takes it again; the
                         // mutex is not recursive.
                         std::lock_guard lock(shell->mu_);
                         first = shell->first_label_;
                       }
                       std::shared_ptr<GtkWebWindow> w = shell->gtk_window(first);
                       // With no window or no view yet, the session gets null and no view is made
                       // for it.
                       return w && w->view_widget() ? WEBKIT_WEB_VIEW(w->view_widget()) : nullptr;
                     }),
                     p);
  }

  void forget(const std::string& label) {
    bool none_left;
    {
      std::lock_guard lock(mu_);
      windows_.erase(label);
      none_left = windows_.empty();
    }
    // Closing the last window ends the program with code 0. The test uses the value read under the
    // lock, and the call is made after releasing it.
    if (none_left) exit(0);
  }

  bool automation_ = false;
  std::vector<GtkWidget*> open_dialogs_;  // loop thread only
  std::string first_label_;  // under mu_
  std::unique_ptr<WindowStateStore> state_;
  std::optional<std::filesystem::path> last_music_folder_;  // of the loop thread
  // WebKit holds pointers to these handlers, so entries must not be erased or moved into another
  // container.
  std::map<std::string, SchemeHandler> handlers_;
  // Guards `windows_` and `first_label_`, which other threads may reach through `window`.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
  // Atomic because `exit` may be called from a thread other than the one in `run`.
  std::atomic<int> exit_code_{0};
  std::shared_ptr<LoopQueue> loop_ = std::make_shared<LoopQueue>();
};

}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options) {
  // Set before GTK starts, so that the start-up already sees the program's name.
  if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
  // Returns false where plain `gtk_init` would end the process, so a missing display becomes an
  // error for the caller.
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  // After the start-up, which would make the class the capitalised name.
  if (!options.app_id.empty()) gdk_set_program_class(options.app_id.c_str());
  // Made only after the start-up, because the constructor already sets icons and the event
  // handler.
  return std::unique_ptr<Shell>(new GtkShell(std::move(options)));
}

}  // namespace vt::os
