// A pipe that wakes a thread that waits for its read end to become readable (an event
// loop's descriptor watch): any thread wakes it, the woken side drains it.
#pragma once

#include "platform/descriptors.h"

namespace Kavex::Platform {

class WakePipe {
 public:
  // Throws std::system_error("cannot create a pipe for <purpose>").
  explicit WakePipe(const char* purpose);
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // The end to watch for reading.
  int readEnd() const noexcept { return read_.get(); }
  // From any thread. Never blocks: a full pipe already holds a wake-up.
  void wake() noexcept;
  // Takes every wake-up that has come; never blocks.
  void drain() noexcept;

 private:
  FileDescriptor read_;
  FileDescriptor write_;
};

}  // namespace Kavex::Platform
