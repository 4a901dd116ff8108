// Typed, layered settings: each setting is a static Var that registers itself by
// name; the highest layer holding a value (default < settings file < environment
// < runtime) decides its effective value. Also reads and writes the settings file.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::cvar {

// Layers in rising priority; a higher layer holding a value hides the lower ones.
enum class Layer : std::uint8_t { default_ = 0, settings = 1, environment = 2, runtime = 3 };
inline constexpr std::size_t kLayerCount = 4;

struct Options {
  bool run_only = false;         // never read from or written to the settings file
  std::string_view env_alias{};  // empty: the environment name is derived from the name
  // The values a long setting accepts; one outside them is refused like a malformed one.
  long min = std::numeric_limits<long>::min();
  long max = std::numeric_limits<long>::max();
};

class VarBase;
void register_var(VarBase& var);
void unregister_var(VarBase& var);
void reset_for_test();

// The abstract setting: name, options, per-layer presence; values live in Var<T>.
class VarBase {
 public:
  VarBase(const VarBase&) = delete;
  VarBase& operator=(const VarBase&) = delete;
  // A setting still registered when it dies leaves the registry, so no stale pointer stays behind.
  virtual ~VarBase();

  // Parses the text for this type into that layer; on failure changes nothing.
  virtual bool apply(std::string_view text, Layer layer) = 0;
  // The formatted value of that layer; empty when the layer holds none.
  virtual std::string layer_string(Layer layer) const = 0;
  // The formatted effective value, kept in a member that the next call overwrites.
  virtual const std::string& effective_string() = 0;

  // The highest layer that holds a value.
  Layer layer() const noexcept;
  // Clearing the default layer does nothing: every setting always has a value.
  void clear(Layer layer) noexcept;
  bool has(Layer layer) const noexcept { return has_value_[index(layer)]; }

  const std::string& name() const noexcept { return name_; }
  bool run_only() const noexcept { return run_only_; }
  const std::string& env_alias() const noexcept { return env_alias_; }
  // " (allowed MIN..MAX)" for a long setting with a range, else empty.
  std::string range_text() const;
  // Empty until registration.
  const std::string& env_name() const noexcept { return env_name_; }
  bool registered() const noexcept { return registered_; }

 protected:
  VarBase(std::string_view name, Options options);
  static constexpr std::size_t index(Layer layer) noexcept { return static_cast<std::size_t>(layer); }
  void mark(Layer layer) noexcept { has_value_[index(layer)] = true; }
  bool in_range(long value) const noexcept { return value >= min_ && value <= max_; }

 private:
  friend void register_var(VarBase& var);
  friend void unregister_var(VarBase& var);
  friend void reset_for_test();

  std::string name_;
  bool run_only_;
  std::string env_alias_;
  long min_;
  long max_;
  std::string env_name_;
  std::array<bool, kLayerCount> has_value_{true, false, false, false};
  bool registered_ = false;
};

namespace detail {

// Per-type conversions; parsing trims POSIX white space first.
bool parse(std::string_view text, bool& value);
bool parse(std::string_view text, long& value);
bool parse(std::string_view text, double& value);
bool parse(std::string_view text, std::string& value);

std::string format(bool value);
std::string format(long value);
std::string format(double value);
std::string format(const std::string& value);

}  // namespace detail

template <typename T>
concept VarValue =
    std::same_as<T, bool> || std::same_as<T, long> || std::same_as<T, double> || std::same_as<T, std::string>;

// One setting of type T: a value per layer and the cached effective text.
template <VarValue T>
class Var final : public VarBase {
 public:
  Var(std::string_view name, T default_value, Options options = {}) requires(!std::same_as<T, std::string>)
      : VarBase(name, options) {
    values_[0] = default_value;
  }
  Var(std::string_view name, std::string_view default_value, Options options = {}) requires std::same_as<T, std::string>
      : VarBase(name, options) {
    values_[0] = std::string(default_value);
  }
  ~Var() override;

  bool apply(std::string_view text, Layer layer) override {
    T parsed{};
    if (!detail::parse(text, parsed)) return false;
    if constexpr (std::same_as<T, long>) {
      if (!in_range(parsed)) return false;
    }
    set(layer, std::move(parsed));
    return true;
  }

  std::string layer_string(Layer layer) const override {
    if (!has(layer)) return {};
    return detail::format(values_[index(layer)]);
  }

  const std::string& effective_string() override {
    effective_ = detail::format(value());
    return effective_;
  }

  // The value of the effective layer; no lock, no formatting.
  const T& value() const noexcept { return values_[index(layer())]; }
  // The value stored in a layer (meaningful only when has(layer)).
  const T& value(Layer layer) const noexcept { return values_[index(layer)]; }
  // Stores a value in a layer directly, as the owning module may do.
  void set(Layer layer, T value) {
    values_[index(layer)] = std::move(value);
    mark(layer);
  }

 private:
  std::array<T, kLayerCount> values_{};
  std::string effective_;
};

extern template class Var<bool>;
extern template class Var<long>;
extern template class Var<double>;
extern template class Var<std::string>;

// Registers a setting: environment name, pending settings-file value, environment
// value, then a pending "--set" value. A second object under a taken name aborts.
void register_var(VarBase& var);
// Removes a setting; a saved settings-layer value becomes pending for a later registration.
void unregister_var(VarBase& var);
// Exact (case-sensitive) lookup; null when no setting has the name.
VarBase* find(std::string_view name);
// Calls back with every registered setting under the registry lock; the callback
// must not call registry operations.
void enumerate(const std::function<void(VarBase&)>& callback);

// The largest settings file read; anything larger is not a settings file.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 1 << 20;

// Reads the settings file into the settings layer without blocking: a missing file is
// no settings yet (true); a file that is not a regular file, is too large or cannot be
// read is skipped with a warning (false) and is then never rewritten by save_file.
bool load_file(const std::filesystem::path& path);
// Rewrites the settings file atomically; true when the file was replaced. The file as
// it stands is kept line for line (comments, blank lines, unknown names, the user's
// spelling of a value this run did not change); only lines of saved settings whose value
// changed are rewritten, and new ones appended. A link at the path is followed and its
// target replaced in the target's folder, so the link stays. False, logged, for a file
// load_file could not read or one unreadable now; false, unlogged, for one write-protected.
bool save_file(const std::filesystem::path& path);

// A "--set" value: environment layer now, or pending until the name registers.
void set_arg(std::string_view name, std::string_view value);

void set_prefix(std::string_view prefix);
std::string prefix();

// Empties the prefix, the pending maps, the kept entries and the registry.
void reset_for_test();

}  // namespace ostrel::cvar

// Flat lookups by name; an unregistered (or null) name logs and aborts.
extern "C" {
bool ostrel_cvar_flag(const char* name, bool fallback);
long ostrel_cvar_number(const char* name, long fallback);
// Points into the setting's cached effective text, valid until its next read.
const char* ostrel_cvar_text(const char* name);
}
