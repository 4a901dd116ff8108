/*
 * Drives the setup screen. open brings up SDL (a window, or a memory surface offscreen), RmlUi
 * with this file's renderer, system and file interfaces, a font read into memory and the embedded
 * document, then caches the named elements and wires the buttons. Each frame turns SDL events into
 * a request queue and a list of chosen paths, rebuilds the dynamic parts from the Session,
 * presents, and lets the session validate a complete set. The host drains poll and take_chosen and
 * changes the Session itself; the view's only change to it is validate_if_ready. close undoes open
 * in reverse and tolerates any partial state.
 */
#include "setup-ui/view.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "rml/rml.h"
#include "rml/sdl.h"
#include "setup-ui/assets.h"
#include "setup-ui/file_interface.h"
#include "setup-ui/rml_sdl_renderer.h"

namespace setup_ui {
namespace {

// Listed in the same order as Id, so elements[id] is the element named kElementIds[id]; a new id
// goes into both at the same position, with the array size raised.
constexpr std::array<const char*, 14> kElementIds = {"title",  "message", "hint",   "footer",   "browse",
                                                     "rows",   "status",  "start",  "again",    "chooser",
                                                     "progress", "progress-fill", "path", "path-hint"};
enum Id { title, message, hint, footer, browse, rows, status, start, again, chooser, progress, progress_fill, path, path_hint };

// A window that shows nothing new keeps its picture; this spares a core.
constexpr Uint64 kFrameMs = 15;

// Returns the first candidate that opens for reading, or an empty string, which open reports as a
// failure.
std::string default_font_path() {
  for (const char* candidate : kCandidates) {
    if (std::ifstream(candidate, std::ios::binary)) return candidate;
  }
  return {};
}

}  // namespace

// The document's own entities for the four characters markup would take.
std::string escape(const std::string& text) { return Rml::StringUtilities::EncodeRml(text); }

// Owns every SDL and RmlUi object the view makes; close releases each of them and resets the
// pointers.
struct View::Impl {
  // Routes a click on one element to button with a fixed request. AddEventListener takes a raw
  // pointer, so the Impl keeps these alive in listeners until close.
  class ButtonListener : public Rml::EventListener {
   public:
    ButtonListener(Impl& impl, Request request) : impl_(impl), request_(request) {}
    void ProcessEvent(Rml::Event& event) override {
      if (event.GetId() == Rml::EventId::Click) impl_.button(request_);
    }

   private:
    Impl& impl_;
    Request request_;
  };

  Impl(Session& s, ViewOptions o) : session(s), options(std::move(o)) {}

  Session& session;
  ViewOptions options;
  SDL_Window* window = nullptr;
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::unique_ptr<SdlRmlRenderer> render;
  std::unique_ptr<SystemInterface_SDL> system;
  std::unique_ptr<SetupFileInterface> files;
  Rml::Context* context = nullptr;
  Rml::ElementDocument* document = nullptr;
  // Null where the document lacks an id; each use checks before touching the element.
  std::array<Rml::Element*, kElementIds.size()> elements{};
  // Requests for the host, drained by poll. chosen holds the paths that go with Request::chosen
  // and is drained by take_chosen.
  std::vector<Request> queue;
  std::vector<std::string> chosen;
  // The font bytes read in open and held by the Impl; LoadFontFace receives a span over this
  // buffer.
  std::vector<Rml::byte> font;
  std::vector<std::unique_ptr<ButtonListener>> listeners;
  std::string error;
  Uint32 sdl_subsystem = 0;  // what the view initialised and quits again
  bool is_running = false;
  bool rml_initialised = false;
  // Tick count just after the last present; frame waits until kFrameMs have passed since it.
  Uint64 last_present = 0;

  Rml::Element* element(Id id) const { return elements[id]; }

  // Records the reason and closes whatever open had built, so a failed open leaves nothing half
  // made; returns false for use in return statements.
  bool fail(std::string text) {
    error = std::move(text);
    close();
    return false;
  }

  // Offscreen mode draws with a software renderer into an ARGB8888 surface of exactly w by h. A
  // window is shrunk to the display's usable bounds (1280x900 on a 1920x860 area becomes 1280x860)
  // and tries the default renderer before a software one.
  bool open_sdl(int w, int h) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
      // Recorded at once, so close quits the subsystem even when a later step fails.
      sdl_subsystem = SDL_INIT_VIDEO;
    } else if (options.offscreen && SDL_InitSubSystem(SDL_INIT_EVENTS) == 0) {
      // A memory surface needs no display; events still come from the queue.
      sdl_subsystem = SDL_INIT_EVENTS;
    } else {
      error = std::string("SDL video is unavailable: ") + SDL_GetError();
      return false;
    }
    if (options.offscreen) {
      surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
      if (!surface) return error = std::string("the offscreen setup surface could not be created: ") + SDL_GetError(), false;
      renderer = SDL_CreateSoftwareRenderer(surface);
      if (!renderer) return error = std::string("the offscreen setup renderer could not be created: ") + SDL_GetError(), false;
    } else {
      SDL_Rect usable;
      if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
        w = std::min(w, usable.w);
        h = std::min(h, usable.h);
      }
      Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | (options.resizable ? SDL_WINDOW_RESIZABLE : 0);
      window = SDL_CreateWindow(options.window_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
      if (!window) return error = std::string("the setup window could not be created: ") + SDL_GetError(), false;
      if (options.icon) SDL_SetWindowIcon(window, options.icon);
      renderer = SDL_CreateRenderer(window, -1, 0);
      if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
      if (!renderer) return error = std::string("the setup surface could not be created: ") + SDL_GetError(), false;
      SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    }
    // Set after the renderer exists but before any texture is generated, so the textures made
    // later are created under it.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    return true;
  }

  // Closes first so reopening starts clean, and raises the size to at least 320x240. The
  // interfaces are installed before Rml::Initialise and the font before the document; every
  // failure goes through fail.
  bool open() {
    close();
    const int w = std::max(options.width, 320), h = std::max(options.height, 240);
    if (!open_sdl(w, h)) return fail(error);
    render = std::make_unique<SdlRmlRenderer>(renderer);
    system = std::make_unique<SystemInterface_SDL>();
    system->SetWindow(window);
    files = std::make_unique<SetupFileInterface>();
    Rml::SetRenderInterface(render.get());
    Rml::SetSystemInterface(system.get());
    Rml::SetFileInterface(files.get());
    if (!Rml::Initialise()) return fail("RmlUi could not be initialised");
    rml_initialised = true;

    const std::string font_path = options.font_path.empty() ? default_font_path() : options.font_path;
    if (font_path.empty()) return fail("no usable UI font was found; name one in ViewOptions::font_path");
    {
      // Opened at the end so tellg gives the size; a missing or empty file leaves the size at zero
      // and fails below.
      std::ifstream in(font_path, std::ios::binary | std::ios::ate);
      const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
      font.resize(std::size_t(std::max<std::streamoff>(size, 0)));
      if (in && size > 0) in.seekg(0).read(reinterpret_cast<char*>(font.data()), size);
      if (!in || size <= 0) return fail("the UI font could not be read: " + font_path);
    }
    if (!Rml::LoadFontFace(Rml::Span<const Rml::byte>(font), "setup", Rml::Style::Normal, Rml::FontWeight::Normal, true)) {
      return fail("the UI font could not be loaded: " + font_path);
    }
    context = Rml::CreateContext("setup", {w, h});
    if (!context) return fail("the setup context could not be created");
    // Applied before the document loads, so its first layout uses the final scale and size.
    apply_display_scale();
    apply_dimensions();
    document = context->LoadDocumentFromMemory(std::string(assets::kDocumentRml), "setup.rml");
    if (!document) return fail("the setup document could not be loaded");
    document->Show();
    for (std::size_t i = 0; i < kElementIds.size(); ++i) elements[i] = document->GetElementById(kElementIds[i]);
    attach(browse, Request::browse);
    attach(start, Request::start);
    // The again button also asks for browse, starting a new choice.
    attach(again, Request::browse);
    apply_static_text();
    // A typed path replaces the file dialog: both path elements are shown, the field takes the
    // focus and SDL text input starts so typing reaches it.
    if (options.path_entry) {
      for (Id id : {path, path_hint}) {
        if (element(id)) element(id)->SetProperty("display", "block");
      }
      if (element(path)) element(path)->Focus();
      SDL_StartTextInput();
    }
    is_running = true;
    refresh();
    return true;
  }

  void attach(Id id, Request request) {
    if (!element(id)) return;
    listeners.push_back(std::make_unique<ButtonListener>(*this, request));
    element(id)->AddEventListener(Rml::EventId::Click, listeners.back().get());
  }

  // Runs from fail midway through open, so every step checks its own state. The document and
  // context go before Rml::Shutdown; the global interfaces are unset only while they are still
  // this view's, and only then are listeners and interface objects freed, followed by the
  // renderer, window, surface and subsystem.
  void close() {
    if (document) document->Close();
    document = nullptr;
    elements.fill(nullptr);
    if (context) Rml::RemoveContext("setup");
    context = nullptr;
    if (rml_initialised) Rml::Shutdown();
    rml_initialised = false;
    if (Rml::GetRenderInterface() == render.get()) Rml::SetRenderInterface(nullptr);
    if (Rml::GetSystemInterface() == system.get()) Rml::SetSystemInterface(nullptr);
    if (Rml::GetFileInterface() == files.get()) Rml::SetFileInterface(nullptr);
    listeners.clear();
    render.reset();
    system.reset();
    files.reset();
    if (options.path_entry && window) SDL_StopTextInput();
    if (renderer) SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
    if (surface) SDL_FreeSurface(surface);
    surface = nullptr;
    if (sdl_subsystem) SDL_QuitSubSystem(sdl_subsystem);
    sdl_subsystem = 0;
    is_running = false;
  }

  // A click on a button, Return or Space. With a path field in place of a file dialog,
  // the chooser takes the typed path; while the field is empty it takes the focus and
  // the browse request still goes to the host, which says why there is no dialog.
  void button(Request request) {
    if (request == Request::browse && options.path_entry) {
      auto* field = dynamic_cast<Rml::ElementFormControl*>(element(path));
      const std::string typed = field ? field->GetValue() : std::string();
      if (typed.empty()) {
        if (field) field->Focus();
        queue.push_back(Request::browse);
        return;
      }
      // The field is emptied and its text is queued as a chosen path, just like a dropped file.
      field->SetValue("");
      chosen.push_back(typed);
      queue.push_back(Request::chosen);
      return;
    }
    queue.push_back(request);
  }

  // 1 without a window, so offscreen coordinates map one to one.
  float pixel_density() const { return window ? RmlSDL::PixelDensity(window) : 1.0f; }

  // An explicit display_scale wins, then the window's density, and offscreen 1. Values below 1 are
  // raised to 1, so 0.5 still lays out at full size, while a density of 2 doubles every dp length.
  void apply_display_scale() {
    if (!context) return;
    float ratio = options.display_scale > 0 ? options.display_scale : window ? pixel_density() : 1.0f;
    context->SetDensityIndependentPixelRatio(std::max(ratio, 1.0f));
  }

  // Uses the window's size in pixels, so a high-density window of 800x600 points may give the
  // context 1600x1200.
  void apply_dimensions() {
    if (!context) return;
    Rml::Vector2i size{0, 0};
    if (window) SDL_GetWindowSizeInPixels(window, &size.x, &size.y);
    else if (surface) size = {surface->w, surface->h};
    context->SetDimensions(size);
  }

  void set_text(Id id, const std::string& text) {
    if (element(id)) element(id)->SetInnerRML(escape(text));
  }

  void apply_static_text() {
    const Config& c = session.config();
    set_text(title, c.title);
    set_text(message, c.message);
    set_text(hint, c.hint);
    set_text(footer, c.footer);
    set_text(browse, c.browse_label);
  }

  // Start is styled disabled until the set is ready or accepted; again hides while choosing; the
  // chooser hides once accepted. A warning suppresses the rejected and accepted classes. Progress
  // 0.427 gives a fill of 42 percent after truncation, and any value above 0 shows the bar.
  void refresh() {
    const SessionStatus s = session.status();
    const bool complete = s == SessionStatus::ready || s == SessionStatus::accepted;
    if (element(start)) element(start)->SetClass("disabled", !complete);
    if (element(again)) element(again)->SetProperty("visibility", s == SessionStatus::choosing ? "hidden" : "visible");
    if (element(chooser)) element(chooser)->SetProperty("visibility", s == SessionStatus::accepted ? "hidden" : "visible");
    if (Rml::Element* e = element(status)) {
      const bool warning = session.message_is_warning();
      e->SetClass("warning", warning);
      e->SetClass("rejected", s == SessionStatus::rejected && !warning);
      e->SetClass("accepted", s == SessionStatus::accepted && !warning);
      const std::string text = escape(session.message());
      if (e->GetInnerRML() != text) e->SetInnerRML(text);
    }
    const double p = session.progress();
    if (element(progress_fill)) element(progress_fill)->SetProperty("width", std::to_string(int(p * 100)) + "%");
    if (Rml::Element* e = element(progress)) {
      e->SetProperty("visibility", p > 0 ? "visible" : "hidden");
      e->SetClass("running", p > 0);
    }
    rebuild_rows();
  }

  void rebuild_rows() {
    Rml::Element* list = element(rows);
    if (!list) return;
    std::string markup;
    for (const Entry& entry : session.entries()) {
      // A file the check turned down is marked as refused, never as provided.
      markup += entry.refused ? "<div class=\"row refused\">"
                : entry.provided ? "<div class=\"row provided\">"
                                 : "<div class=\"row\">";
      markup += "<span class=\"mark\"></span><span class=\"label\">" + escape(entry.spec.label) + "</span></div>";
    }
    // The rows change only with the session; unchanged markup keeps the laid-out tree.
    if (list->GetInnerRML() != markup) list->SetInnerRML(markup);
  }

  // The key handler checks this so that Space typed into the focused path field stays text instead
  // of pressing a button.
  bool path_field_focused() const {
    return options.path_entry && element(path) && context && context->GetFocusElement() == element(path);
  }

  // SDL reports points; multiplying by the density gives context pixels, so (100, 50) at density 2
  // becomes (200, 100).
  void move_pointer(float x, float y) {
    const float density = pixel_density();
    context->ProcessMouseMove(int(x * density), int(y * density), 0);
  }

  // Escape, a quit event and a window close all queue close. Return, keypad Enter and Space press
  // the primary button: start once the set is ready or accepted, browse before that. Other keys
  // and text reach RmlUi only in path-entry mode.
  void handle_event(const SDL_Event& ev) {
    switch (ev.type) {
      case SDL_QUIT: queue.push_back(Request::close); break;
      case SDL_WINDOWEVENT:
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE) queue.push_back(Request::close);
        // Size and display changes reapply both scale and size, because a move to another display
        // can change the density.
        if (ev.window.event == SDL_WINDOWEVENT_RESIZED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
            ev.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED) {
          apply_display_scale();
          apply_dimensions();
        }
        break;
      case SDL_KEYDOWN: {
        const SDL_Keycode key = ev.key.keysym.sym;
        if (key == SDLK_ESCAPE) {
          queue.push_back(Request::close);
        } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER || (key == SDLK_SPACE && !path_field_focused())) {
          // A held key repeats; one press asks once.
          if (ev.key.repeat) break;
          const SessionStatus s = session.status();
          const bool complete = s == SessionStatus::ready || s == SessionStatus::accepted;
          button(complete ? Request::start : Request::browse);
        } else if (options.path_entry) {
          RmlSDL::InputEventHandler(context, window, ev);
        }
        break;
      }
      case SDL_KEYUP:
      case SDL_TEXTINPUT:
        if (options.path_entry) RmlSDL::InputEventHandler(context, window, ev);
        break;
      case SDL_MOUSEMOTION: move_pointer(float(ev.motion.x), float(ev.motion.y)); break;
      case SDL_MOUSEBUTTONDOWN:
        move_pointer(float(ev.button.x), float(ev.button.y));
        // Every mouse button is sent to the context as button 0.
        context->ProcessMouseButtonDown(0, 0);
        break;
      case SDL_MOUSEBUTTONUP: context->ProcessMouseButtonUp(0, 0); break;
      case SDL_FINGERDOWN:
      case SDL_FINGERUP:
      case SDL_FINGERMOTION: {
        // Touch positions are normalised to 0..1, so they are scaled by the context's size: x 0.5
        // on a 640-wide context is 320. The pointer moves before the press or release.
        const Rml::Vector2i size = context->GetDimensions();
        context->ProcessMouseMove(int(ev.tfinger.x * float(size.x)), int(ev.tfinger.y * float(size.y)), 0);
        if (ev.type == SDL_FINGERUP) context->ProcessMouseButtonUp(0, 0);
        if (ev.type == SDL_FINGERDOWN) context->ProcessMouseButtonDown(0, 0);
        break;
      }
      case SDL_DROPFILE:
        if (ev.drop.file) {
          chosen.emplace_back(ev.drop.file);
          queue.push_back(Request::chosen);
        }
        break;
      default: break;
    }
    // Drop events carry a string that the receiver frees with SDL_free; it is freed here for both
    // drop kinds, whether or not the file was queued.
    if (ev.type == SDL_DROPFILE || ev.type == SDL_DROPTEXT) SDL_free(ev.drop.file);
  }

  // Updates the layout, then draws the document over an opaque black clear, starting without a
  // clip rectangle.
  void draw() {
    context->Update();
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderSetClipRect(renderer, nullptr);
    SDL_RenderClear(renderer);
    context->Render();
  }

  // With a window, frame sleeps the rest of kFrameMs since the last present (4 ms after it, 11 ms
  // more), so at most about 66 frames a second are drawn; offscreen frames are not throttled.
  // Validation runs after presenting, so a ready set is drawn once before its verdict.
  void frame() {
    if (!is_running) return;
    if (window) {
      const Uint64 since = SDL_GetTicks64() - last_present;
      if (since < kFrameMs) SDL_Delay(Uint32(kFrameMs - since));
    }
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) handle_event(ev);
    refresh();
    draw();
    SDL_RenderPresent(renderer);
    last_present = SDL_GetTicks64();
    session.validate_if_ready();
  }

  // Draws a fresh picture and reads it back as ARGB8888 at four bytes per pixel, without
  // presenting or polling events. On any failure, pixels is empty and the size is zero.
  bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height) {
    pixels.clear();
    width = height = 0;
    if (!renderer || !context) return false;
    draw();
    int w = 0, h = 0;
    if (SDL_GetRendererOutputSize(renderer, &w, &h) != 0 || w <= 0 || h <= 0) return false;
    std::vector<std::uint32_t> out(std::size_t(w) * std::size_t(h));
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, out.data(), w * 4) != 0) return false;
    pixels = std::move(out);
    width = w;
    height = h;
    return true;
  }
};

View::View(Session& session, ViewOptions options) : impl_(std::make_unique<Impl>(session, std::move(options))) {}
View::~View() { close(); }
bool View::open() { return impl_->open(); }
void View::close() { impl_->close(); }
bool View::running() const { return impl_->is_running; }
// Hands over every queued request and leaves the queue empty.
std::vector<Request> View::poll() { return std::exchange(impl_->queue, {}); }
std::vector<std::string> View::take_chosen() { return std::exchange(impl_->chosen, {}); }
void View::frame() { impl_->frame(); }
// Only stops frame; close still frees the resources.
void View::finish() { impl_->is_running = false; }
const std::string& View::last_error() const { return impl_->error; }
bool View::capture(std::vector<std::uint32_t>& pixels, int& width, int& height) {
  return impl_->capture(pixels, width, height);
}
SDL_Window* View::window() const { return impl_->window; }

}  // namespace setup_ui
