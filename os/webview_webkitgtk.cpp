// WebKitGTK web view in a GTK window. The page's `window.chrome.webview` is a
// user script injected at document start that talks to a script message
// handler; messages to the page are delivered by running a script. A page's
// download (a blob or data link with a file name) is saved in the user's
// Downloads folder under that name, beside any file already there.
#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>

#include "os/gtk_window.h"
#include "os/paths.h"
#include "os/simulated_monitors.h"
#include "os/web_audio_threads.h"
#include "os/window_state.h"

namespace vt::os {
namespace {

constexpr const char* kHandlerName = "vantzWebview";

GtkWebWindow* self_of(gpointer p) { return static_cast<GtkWebWindow*>(p); }

PermissionKind kind_of(WebKitPermissionRequest* req) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    const bool video = webkit_user_media_permission_is_for_video_device(um);
    const bool audio = webkit_user_media_permission_is_for_audio_device(um);
    if (video && audio) return PermissionKind::camera_and_microphone;
    if (video) return PermissionKind::camera;
    if (audio) return PermissionKind::microphone;
    return PermissionKind::other;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(req)) return PermissionKind::geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) return PermissionKind::notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(req)) return PermissionKind::clipboard_read;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(req)) return PermissionKind::device_info;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(req)) return PermissionKind::media_keys;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(req)) return PermissionKind::pointer_lock;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(req)) return PermissionKind::storage_access;
  return PermissionKind::other;
}

// What a question names the page wants; null for a kind nobody is asked
// about (WebKit's own default refuses it).
const char* wanted_thing(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone: return "your microphone";
    case PermissionKind::camera: return "your camera";
    case PermissionKind::camera_and_microphone: return "your camera and microphone";
    case PermissionKind::geolocation: return "your location";
    case PermissionKind::notifications: return "to show notifications";
    case PermissionKind::clipboard_read: return "to read what you copied";
    default: return nullptr;
  }
}

// The user's answers of this run, by kind, and the requests waiting on a
// question still open. Loop thread only; a new run asks again.
struct PermissionQuestions {
  std::map<PermissionKind, bool> answered;
  std::map<PermissionKind, std::vector<WebKitPermissionRequest*>> waiting;
};
PermissionQuestions& questions() {
  static PermissionQuestions q;
  return q;
}

void settle(WebKitPermissionRequest* req, bool allow) {
  if (allow)
    webkit_permission_request_allow(req);
  else
    webkit_permission_request_deny(req);
  g_object_unref(req);
}

// A page that may use the microphone or camera may also name the devices
// (as Chromium lets it after such a grant); nobody is asked for that alone.
bool capture_allowed() {
  const auto& a = questions().answered;
  for (auto k : {PermissionKind::microphone, PermissionKind::camera, PermissionKind::camera_and_microphone}) {
    auto it = a.find(k);
    if (it != a.end() && it->second) return true;
  }
  return false;
}

struct PermissionQuestion {
  PermissionKind kind;
  std::function<void(GtkWidget*, bool)> track;
  bool allow = false;  // the answer given, if any
};

void on_permission_response(GtkDialog* dialog, gint response, gpointer p) {
  auto* q = static_cast<PermissionQuestion*>(p);
  q->allow = response == GTK_RESPONSE_ACCEPT;
  // The program ending answers every open dialog: that is nobody's answer.
  if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) questions().answered[q->kind] = q->allow;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Answered, or destroyed with its window before any answer (then the
// waiting requests are refused and the next one asks again).
void on_permission_destroy(GtkWidget* dialog, gpointer p) {
  auto* q = static_cast<PermissionQuestion*>(p);
  auto waiting = std::move(questions().waiting[q->kind]);
  questions().waiting.erase(q->kind);
  for (auto* req : waiting) settle(req, q->allow);
  if (q->track) q->track(dialog, false);
  delete q;
}

}  // namespace

// No decision of the hook: as a browser's default, the user is asked, once
// a run for each kind; requests of a kind whose question is open wait on it.
void GtkWebWindow::ask_permission(PermissionKind kind, WebKitPermissionRequest* req) {
  auto& q = questions();
  if (auto it = q.answered.find(kind); it != q.answered.end()) {
    settle(WEBKIT_PERMISSION_REQUEST(g_object_ref(req)), it->second);
    return;
  }
  auto& waiting = q.waiting[kind];
  waiting.push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(req)));
  if (waiting.size() > 1) return;
  const std::string asked = options_.title + " wants " + wanted_thing(kind);
  GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", asked.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "Your answer holds until %s is closed.",
                                           options_.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), asked.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Block", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Allow", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* state = new PermissionQuestion{kind, deps_.track_dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(on_permission_response), state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_permission_destroy), state);
  if (deps_.track_dialog) deps_.track_dialog(dialog, true);
  gtk_widget_show_all(dialog);
}

namespace {

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer p) {
  auto* self = self_of(p);
  const PermissionKind kind = kind_of(req);
  const auto& hook = self->options().on_permission;
  PermissionAnswer answer = hook ? hook(kind) : PermissionAnswer::no_decision;
  switch (answer) {
    case PermissionAnswer::allow: webkit_permission_request_allow(req); return TRUE;
    case PermissionAnswer::deny: webkit_permission_request_deny(req); return TRUE;
    case PermissionAnswer::no_decision: break;
  }
  if (kind == PermissionKind::device_info) {
    if (capture_allowed())
      webkit_permission_request_allow(req);
    else
      webkit_permission_request_deny(req);
    return TRUE;
  }
  if (!wanted_thing(kind)) return FALSE;
  self->ask_permission(kind, req);
  return TRUE;
}

std::string request_uri(WebKitPolicyDecision* d) {
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  const auto& opts = self_of(p)->options();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (opts.on_navigation && !opts.on_navigation(request_uri(d))) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }
  // A new window (a link's target, window.open) is decided once, in "create".
  return FALSE;
}

// A page's new window: none, a plain window of its own, or a waiting window
// of the program handed over.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* self = self_of(p);
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
  const auto& hook = self->options().on_new_window;
  NewWindowDecision decision = hook ? hook(uri ? uri : "", "") : NewWindowDecision::deny();
  switch (decision.answer) {
    case NewWindowAnswer::deny: return nullptr;
    case NewWindowAnswer::hand_over: return self->hand_over_to(decision.label, view);
    case NewWindowAnswer::allow: break;
  }
  GtkWidget* related = webkit_web_view_new_with_related_view(view);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1024, 720);
  gtk_container_add(GTK_CONTAINER(win), related);
  g_signal_connect(related, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
                     (void)v;
                     gtk_widget_show_all(GTK_WIDGET(w));
                   }),
                   win);
  g_signal_connect(related, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   win);
  return related;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  std::string s = text ? text : "";
  g_free(text);
  self_of(p)->on_page_message(s);
}

// The page's alert, confirm, prompt and leave-page questions: the program's
// own dialog (WebKit's default names the page's address in its title).
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  self_of(p)->show_script_dialog(dialog);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) { return self_of(p)->on_close_requested() ? TRUE : FALSE; }

// The web process ended: the view keeps its last frame and its page answers
// nothing. An end the program asked for is no loss.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  self_of(p)->on_page_event(WindowEventKind::page_gone);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  if (event == WEBKIT_LOAD_FINISHED) self_of(p)->on_page_event(WindowEventKind::page_loaded);
}

// "#rrggbb" as GDK's colour; false for anything else.
bool parse_colour(const std::string& text, GdkRGBA* out) {
  return text.size() == 7 && text[0] == '#' && gdk_rgba_parse(out, text.c_str());
}

void on_destroy(GtkWidget*, gpointer p) { self_of(p)->on_destroyed(); }

gboolean on_configure_event(GtkWidget* w, GdkEventConfigure*, gpointer p) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  self_of(p)->on_configure(x, y, width, height);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto s = e->new_window_state;
  self_of(p)->on_state((s & GDK_WINDOW_STATE_MAXIMIZED) != 0, (s & GDK_WINDOW_STATE_ICONIFIED) != 0,
                       (s & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  self_of(p)->on_focus(true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  self_of(p)->on_focus(false);
  return FALSE;
}

// Runs before WebKit's own handler and leaves the drop to it (the page gets
// its drop event); the shell only notes the native paths.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer p) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<DroppedPath> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (!file) continue;
    std::error_code ec;
    paths.push_back({file, std::filesystem::is_directory(file, ec)});
    g_free(file);
  }
  g_strfreev(uris);
  self_of(p)->on_drag_data(std::move(paths));
}

gboolean on_drag_drop_signal(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) {
  self_of(p)->on_drag_drop();
  return FALSE;
}

// The file is made before WebKit writes it, so WebKit may overwrite only that
// empty file of its own.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto path = reserve_download_file(downloads_dir(), suggested ? suggested : "");
  gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// Every window's view shares the default context: each takes its own downloads.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
  if (webkit_download_get_web_view(download) != WEBKIT_WEB_VIEW(view)) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Switches WebKit's features by their identifiers; one this WebKit lacks is left alone.
void set_features(WebKitSettings* settings, std::initializer_list<std::pair<std::string_view, bool>> wanted) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const auto& [name, on] : wanted)
      if (id && name == id) webkit_settings_set_feature_enabled(settings, f, on);
  }
  webkit_feature_list_unref(all);
}

int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

PhysicalSize physical_size(int width, int height, int scale) {
  return {uint32_t(std::max(width, 0)) * uint32_t(scale), uint32_t(std::max(height, 0)) * uint32_t(scale)};
}

}  // namespace

Monitor monitor_from_gdk(GdkMonitor* m) {
  Monitor out;
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle whole{}, work{};
  gdk_monitor_get_geometry(m, &whole);
  gdk_monitor_get_workarea(m, &work);
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {whole.x * s, whole.y * s};
  out.size = physical_size(whole.width, whole.height, s);
  out.work_position = {work.x * s, work.y * s};
  out.work_size = physical_size(work.width, work.height, s);
  out.scale = s;
  out.primary = gdk_monitor_is_primary(m);
  return out;
}

GtkWebWindow::GtkWebWindow(WindowOptions options, Deps deps) : options_(std::move(options)), deps_(std::move(deps)) {}

GtkWebWindow::~GtkWebWindow() = default;

void GtkWebWindow::connect_view() {
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  if (GdkRGBA bg; parse_colour(options_.background, &bg)) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &bg);
  // Ends with the view, which the context outlives.
  g_signal_connect_object(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view_)), "download-started",
                          G_CALLBACK(on_download_started), view_, GConnectFlags(0));
  if (options_.native_file_drops) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop_signal), this);
  }
}

GtkWidget* GtkWebWindow::hand_over_to(const std::string& label, WebKitWebView* opener) {
  std::shared_ptr<GtkWebWindow> target = deps_.find ? deps_.find(label) : nullptr;
  return target ? target->adopt_view_of(opener) : nullptr;
}

GtkWidget* GtkWebWindow::adopt_view_of(WebKitWebView* opener) {
  if (!window_ || view_ || !options_.view_from_opener) return nullptr;
  // Related: the same web process, user scripts and settings as the opener,
  // whose page gets this window's document to script. The bridge's script
  // messages of this page therefore reach the opener's handler.
  view_ = webkit_web_view_new_with_related_view(opener);
  connect_view();
  // The page's own window.close() ends the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) { self_of(p)->destroy(); }), this);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  gtk_widget_show(view_);
  return view_;
}

// Whether the display's OpenGL is drawn by the processor (Mesa's llvmpipe or
// softpipe: under Xvfb, in a virtual machine, without a GPU driver), asked
// once through a GL context of an unshown window.
namespace {
bool software_gl() {
  static const bool software = [] {
    GdkWindowAttr attr{};
    attr.width = attr.height = 1;
    attr.wclass = GDK_INPUT_OUTPUT;
    attr.window_type = GDK_WINDOW_TOPLEVEL;
    GdkWindow* probe = gdk_window_new(nullptr, &attr, 0);
    if (!probe) return false;
    bool soft = false;
    GError* err = nullptr;
    if (GdkGLContext* gl = gdk_window_create_gl_context(probe, &err); gl && gdk_gl_context_realize(gl, &err)) {
      gdk_gl_context_make_current(gl);
      const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      const std::string_view r = renderer ? renderer : "";
      soft = r.find("llvmpipe") != r.npos || r.find("softpipe") != r.npos || r.find("Software Rasterizer") != r.npos;
      gdk_gl_context_clear_current();
      g_object_unref(gl);
    } else if (gl) {
      g_object_unref(gl);
    }
    g_clear_error(&err);
    gdk_window_destroy(probe);
    return soft;
  }();
  return software;
}
}  // namespace

// The window's own web view, with the bridge script and the page settings.
void GtkWebWindow::create_view() {
  BrowserSettings bs = browser_settings_from_args(options_.browser_args);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = webview_bridge_script(
      "function (text) { window.webkit.messageHandlers.vantzWebview.postMessage(text); }");
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm, kHandlerName);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", bs.autoplay_without_gesture ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "website-policies", policies,
                                  "is-controlled-by-automation", gboolean(deps_.automation), nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  if (bs.autoplay_without_gesture) webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Composited through a software GL, every frame of a playing deck costs the
  // web process about ten times what drawing it on the processor does, spread
  // over a thread per core that then crowds out the page's audio.
  if (software_gl()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (bs.no_background_throttling) {
    // A hidden or covered page's timers would otherwise fire a few times a
    // second at most: the booth screen's feed and the page's clocks stall.
    set_features(settings, {{"HiddenPageDOMTimerThrottling", false}, {"DOMTimersThrottling", false}});
  }
  keep_web_audio_threads_raised();
  if (const char* capture = std::getenv(kCaptureDevicesVariable); capture && std::string_view(capture) == "mock") {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    // Fake devices are granted unasked unless this is on.
    set_features(settings, {{"MockCaptureDevicesPromptEnabled", true}});
  }
  connect_view();
}

void GtkWebWindow::create_widgets() {
  if (!options_.view_from_opener) create_view();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  if (GdkRGBA bg; parse_colour(options_.background, &bg)) {
    // The window's own background shows until the view draws its first frame.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + options_.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  WindowGeometry g;
  g.width = int(std::lround(options_.width));
  g.height = int(std::lround(options_.height));
  g.visible = options_.visible;
  std::optional<WindowGeometry> saved;
  if (deps_.state && options_.remember_state)
    saved = deps_.state->load(options_.label, options_.min_width, options_.min_height);
  if (saved) {
    g = *saved;
    gtk_window_move(GTK_WINDOW(window_), g.x, g.y);
  } else if (options_.x && options_.y) {
    g.x = int(std::lround(*options_.x));
    g.y = int(std::lround(*options_.y));
    gtk_window_move(GTK_WINDOW(window_), g.x, g.y);
  }
  if (!options_.focused) gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), g.width, g.height);
  if (saved && g.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (saved && g.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  if (saved && !g.decorated) gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  {
    std::lock_guard lock(mu_);
    geometry_ = g;
    reported_ = g;
  }

  if (view_) gtk_container_add(GTK_CONTAINER(window_), view_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  if (view_) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), options_.url.c_str());
  if (g.visible) {
    gtk_widget_show_all(window_);
  } else {
    // A hidden window is made on the display all the same, so its questions
    // (monitor, position) have a window to ask about.
    gtk_widget_realize(window_);
  }
}

#define VT_ON_LOOP(body)                                          \
  deps_.dispatch([this, self = shared_from_this()] {              \
    if (!window_) return;                                         \
    body;                                                         \
  })

void GtkWebWindow::unminimize() { VT_ON_LOOP(gtk_window_deiconify(GTK_WINDOW(window_))); }
void GtkWebWindow::set_focus() { VT_ON_LOOP(gtk_window_present(GTK_WINDOW(window_))); }
void GtkWebWindow::minimize() { VT_ON_LOOP(gtk_window_iconify(GTK_WINDOW(window_))); }
void GtkWebWindow::show() { VT_ON_LOOP(gtk_widget_show_all(window_)); }
void GtkWebWindow::hide() { VT_ON_LOOP(gtk_widget_hide(window_)); }
void GtkWebWindow::destroy() { VT_ON_LOOP(gtk_widget_destroy(window_)); }
void GtkWebWindow::maximize() { VT_ON_LOOP(gtk_window_maximize(GTK_WINDOW(window_))); }

void GtkWebWindow::set_position(PhysicalPosition p) {
  deps_.dispatch([this, self = shared_from_this(), p] {
    if (!window_) return;
    int s = scale_of(window_);
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
  });
}

void GtkWebWindow::set_size(PhysicalSize inner) {
  deps_.dispatch([this, self = shared_from_this(), inner] {
    if (!window_) return;
    uint32_t s = uint32_t(scale_of(window_));
    auto logical = [s](uint32_t v) { return int(std::clamp<uint32_t>(v / s, 1, 1000000)); };
    gtk_window_resize(GTK_WINDOW(window_), logical(inner.width), logical(inner.height));
  });
}

void GtkWebWindow::set_logical_size(double width, double height) {
  deps_.dispatch([this, self = shared_from_this(), width, height] {
    if (!window_) return;
    auto logical = [](double v) { return int(std::clamp<long>(std::lround(v), 1, 1000000)); };
    gtk_window_resize(GTK_WINDOW(window_), logical(width), logical(height));
  });
}

// Full screen on the monitor under the window's centre, where the last move put it.
void GtkWebWindow::set_fullscreen(bool on) {
  deps_.dispatch([this, self = shared_from_this(), on] {
    if (!window_) return;
    if (!on) {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
      return;
    }
    GdkDisplay* display = gtk_widget_get_display(window_);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    GdkMonitor* target = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      if (gdk_display_get_monitor(display, i) == target) {
        gtk_window_fullscreen_on_monitor(GTK_WINDOW(window_), gtk_widget_get_screen(window_), i);
        return;
      }
    }
    gtk_window_fullscreen(GTK_WINDOW(window_));
  });
}

void GtkWebWindow::center() {
  deps_.dispatch([this, self = shared_from_this()] {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    std::vector<Monitor> table;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) table.push_back(monitor_from_gdk(m));
    int s = scale_of(window_);
    GdkRectangle frame{};
    GdkWindow* g = gtk_widget_get_window(window_);
    if (g && gtk_widget_get_mapped(window_)) {
      gdk_window_get_frame_extents(g, &frame);
    } else {
      gtk_window_get_position(GTK_WINDOW(window_), &frame.x, &frame.y);
      gtk_window_get_size(GTK_WINDOW(window_), &frame.width, &frame.height);
    }
    PhysicalPosition to = centred_position(table, {frame.x * s, frame.y * s}, physical_size(frame.width, frame.height, s));
    gtk_window_move(GTK_WINDOW(window_), to.x / s, to.y / s);
  });
}

// Focus-on-map off, so the window manager maps it behind the focused window's focus.
void GtkWebWindow::show_without_activating() {
  VT_ON_LOOP({
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_widget_show_all(window_);
  });
}

template <class T, class F>
Result<T> GtkWebWindow::ask(F read) {
  return deps_.loop->ask<T>([this, self = shared_from_this(), read]() -> Result<T> {
    if (!window_) return Error{"the window is gone"};
    return read();
  });
}

namespace {
bool has_state(GtkWidget* window, GdkWindowState flag) {
  GdkWindow* g = gtk_widget_get_window(window);
  return g && (gdk_window_get_state(g) & flag) != 0;
}
}  // namespace

Result<bool> GtkWebWindow::is_minimized() {
  return ask<bool>([this] { return has_state(window_, GDK_WINDOW_STATE_ICONIFIED); });
}
Result<bool> GtkWebWindow::is_maximized() {
  return ask<bool>([this] { return bool(gtk_window_is_maximized(GTK_WINDOW(window_))); });
}
Result<bool> GtkWebWindow::is_visible() {
  return ask<bool>([this] { return bool(gtk_widget_get_visible(window_)); });
}
Result<bool> GtkWebWindow::is_fullscreen() {
  return ask<bool>([this] { return has_state(window_, GDK_WINDOW_STATE_FULLSCREEN); });
}

// A shown window answers with its frame; a hidden one with where and how
// big it will be shown (GTK has no frame for it yet).
Result<PhysicalPosition> GtkWebWindow::outer_position() {
  return ask<PhysicalPosition>([this] {
    int s = scale_of(window_);
    GdkWindow* g = gtk_widget_get_window(window_);
    if (g && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(g, &frame);
      return PhysicalPosition{frame.x * s, frame.y * s};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalSize> GtkWebWindow::outer_size() {
  return ask<PhysicalSize>([this] {
    int s = scale_of(window_);
    GdkWindow* g = gtk_widget_get_window(window_);
    if (g && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(g, &frame);
      return physical_size(frame.width, frame.height, s);
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return physical_size(w, h, s);
  });
}

Result<PhysicalSize> GtkWebWindow::inner_size() {
  return ask<PhysicalSize>([this] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return physical_size(w, h, scale_of(window_));
  });
}

Result<double> GtkWebWindow::scale_factor() {
  return ask<double>([this] { return double(scale_of(window_)); });
}

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() {
  return ask<std::optional<Monitor>>([this] {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* g = gtk_widget_get_window(window_);
    GdkMonitor* m = nullptr;
    if (g && gtk_widget_get_mapped(window_)) {
      m = gdk_display_get_monitor_at_window(display, g);
    } else {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      m = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
    }
    return m ? std::optional<Monitor>(monitor_from_gdk(m)) : std::nullopt;
  });
}

void GtkWebWindow::request_close() {
  VT_ON_LOOP(if (!on_close_requested()) gtk_widget_destroy(window_));
}

void GtkWebWindow::set_title(std::string title) {
  deps_.dispatch([this, self = shared_from_this(), title = std::move(title)] {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  });
}

void GtkWebWindow::post_message_json(std::string json) { eval_script(deliver_script(json)); }

void GtkWebWindow::eval_script(std::string script) {
  deps_.dispatch([this, self = shared_from_this(), script = std::move(script)] {
    if (view_)
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

void GtkWebWindow::navigate(std::string url) {
  deps_.dispatch([this, self = shared_from_this(), url = std::move(url)] {
    if (view_) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  });
}

std::string GtkWebWindow::current_url() const {
  // WebKit's address is read on the loop thread only; elsewhere the start address.
  if (view_ && g_main_context_is_owner(g_main_context_default())) {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    if (uri) return uri;
  }
  return options_.url;
}

WindowGeometry GtkWebWindow::geometry() const {
  std::lock_guard lock(mu_);
  return geometry_;
}

void GtkWebWindow::set_event_hook(WindowEventHook hook) { channel_.set_event_hook(std::move(hook)); }

void GtkWebWindow::set_message_handler(WebMessageHandler handler) { channel_.set_message_handler(std::move(handler)); }

void GtkWebWindow::drop_files(std::vector<DroppedPath> paths) {
  deps_.dispatch([this, self = shared_from_this(), paths = std::move(paths)]() mutable {
    channel_.files_dropped(std::move(paths));
  });
}

namespace {

// What a page dialog carries until the user answers it or it goes with its
// window. The page waits for the answer; the loop goes on meanwhile (no
// nested loop).
struct PageDialog {
  WebKitScriptDialog* script;
  GtkWidget* entry;  // prompts only
  std::function<void(GtkWidget*, bool)> track;
  std::function<void()> closed;
};

// Destroyed answered or not (its window closed under it: a confirm then
// answers false, a prompt null).
void on_page_dialog_destroy(GtkWidget* dialog, gpointer p) {
  auto* d = static_cast<PageDialog*>(p);
  webkit_script_dialog_close(d->script);
  webkit_script_dialog_unref(d->script);
  if (d->track) d->track(dialog, false);
  d->closed();
  delete d;
}

void on_page_dialog_response(GtkDialog* dialog, gint response, gpointer p) {
  auto* d = static_cast<PageDialog*>(p);
  bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(d->script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(d->script, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Cancel answers null: the text is left unset.
      if (ok) webkit_script_dialog_prompt_set_text(d->script, gtk_entry_get_text(GTK_ENTRY(d->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void GtkWebWindow::show_script_dialog(WebKitScriptDialog* script) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  const char* message = webkit_script_dialog_get_message(script);
  GtkWidget* dialog = gtk_message_dialog_new(
      window_ ? GTK_WINDOW(window_) : nullptr, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), options_.title.c_str());
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* value = webkit_script_dialog_prompt_get_default_text(script);
    gtk_entry_set_text(GTK_ENTRY(entry), value ? value : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE, 0);
  }
  ++page_questions_;
  auto* state = new PageDialog{webkit_script_dialog_ref(script), entry, deps_.track_dialog,
                               [this, self = shared_from_this()] { --page_questions_; }};
  g_signal_connect(dialog, "response", G_CALLBACK(on_page_dialog_response), state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_page_dialog_destroy), state);
  if (deps_.track_dialog) deps_.track_dialog(dialog, true);
  gtk_widget_show_all(dialog);
}

bool GtkWebWindow::on_close_requested() { return emit({WindowEventKind::close_requested, {}}); }

void GtkWebWindow::on_page_event(WindowEventKind kind) { emit({kind, {}}); }

void GtkWebWindow::on_destroyed() {
  auto keep = shared_from_this();  // the shell forgets this window below
  save_state();
  {
    std::lock_guard lock(mu_);
    destroyed_ = true;
  }
  window_ = nullptr;
  view_ = nullptr;
  emit({WindowEventKind::destroyed, {}});
  deps_.on_destroyed(*this);
}

void GtkWebWindow::save_state() {
  if (!deps_.state || !options_.remember_state) return;
  WindowGeometry g = geometry();
  (void)deps_.state->save(options_.label, g);
}

void GtkWebWindow::on_configure(int x, int y, int width, int height) {
  bool moved, resized;
  {
    std::lock_guard lock(mu_);
    moved = reported_.x != x || reported_.y != y;
    resized = reported_.width != width || reported_.height != height;
    reported_.x = x;
    reported_.y = y;
    reported_.width = width;
    reported_.height = height;
    // Maximized and fullscreen sizes are the screen's: keep the normal ones.
    if (!geometry_.maximized && !geometry_.fullscreen && !geometry_.minimized) {
      geometry_.x = x;
      geometry_.y = y;
      geometry_.width = width;
      geometry_.height = height;
    }
  }
  if (moved) emit({WindowEventKind::moved, {}});
  if (resized) emit({WindowEventKind::resized, {}});
}

void GtkWebWindow::on_state(bool maximized, bool minimized, bool fullscreen) {
  bool resized;
  {
    std::lock_guard lock(mu_);
    // Maximising, minimising and their undoing count as resizes, as elsewhere.
    resized = geometry_.maximized != maximized || geometry_.minimized != minimized;
    geometry_.maximized = maximized;
    geometry_.minimized = minimized;
    geometry_.fullscreen = fullscreen;
    geometry_.visible = window_ && gtk_widget_get_visible(window_);
  }
  if (resized) emit({WindowEventKind::resized, {}});
}

void GtkWebWindow::on_focus(bool in) {
  {
    std::lock_guard lock(mu_);
    geometry_.focused = in;
  }
  emit({in ? WindowEventKind::focused : WindowEventKind::unfocused, {}});
}

void GtkWebWindow::on_page_message(const std::string& text) { channel_.page_message(text); }

void GtkWebWindow::on_drag_data(std::vector<DroppedPath> paths) {
  bool emit_now;
  {
    std::lock_guard lock(mu_);
    drag_paths_ = paths;
    emit_now = drop_pending_;
    drop_pending_ = false;
  }
  if (emit_now) drop_files(std::move(paths));
}

void GtkWebWindow::on_drag_drop() {
  std::vector<DroppedPath> paths;
  {
    std::lock_guard lock(mu_);
    if (drag_paths_.empty()) {
      drop_pending_ = true;  // WebKit asks for the data now; note it when it comes
      return;
    }
    paths.swap(drag_paths_);
  }
  drop_files(std::move(paths));
}

}  // namespace vt::os
