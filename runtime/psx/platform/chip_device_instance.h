// psx::platform::ChipDeviceInstance owns one machine's state object of an
// emulation-core device whose functions work on a single current state.
#pragma once

#include <new>

namespace psx::platform {

// Over the core's four state entries: create, free, make current, power on.
// The state is created with the instance and freed with it. Binding makes it
// the core's current state and powers it on the first time; only the machine
// whose state is current may call the core.
template <typename State, State* (*NewState)(), void (*FreeState)(State*), void (*BindState)(State*),
          void (*Power)()>
class ChipDeviceInstance {
 public:
  ChipDeviceInstance() : state_(NewState()) {
    if (state_ == nullptr) throw std::bad_alloc();
  }
  ~ChipDeviceInstance() {
    release();
    FreeState(state_);
  }
  ChipDeviceInstance(const ChipDeviceInstance&) = delete;
  ChipDeviceInstance& operator=(const ChipDeviceInstance&) = delete;

  // Makes this state current; answers true when this binding powered it on.
  bool bind() {
    BindState(state_);
    current_ = state_;
    if (powered_) return false;
    Power();
    powered_ = true;
    return true;
  }

  // Hands the core back its built-in default state, when this one is current;
  // another machine's binding is left alone.
  void release() {
    if (current_ != state_) return;
    BindState(nullptr);
    current_ = nullptr;
  }

  bool bound() const noexcept { return current_ == state_; }
  bool powered() const noexcept { return powered_; }
  State* state() const noexcept { return state_; }

 private:
  // The core keeps one current state for the whole process.
  static inline State* current_ = nullptr;

  State* state_;
  bool powered_ = false;
};

}  // namespace psx::platform
