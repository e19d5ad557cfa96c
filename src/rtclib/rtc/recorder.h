#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "rtclib/encoding/wrtc/wrtc.h"
#include "rtclib/opt/logger.h"

namespace rtclib::rtc {

struct RecorderSettings {
  // Packets waiting for the recording task; a packet that finds the queue full is dropped.
  size_t QueueCapacity = 1024;
  size_t BufferCapacity = 16384;
  // Bound of one recording file (0: none); about an hour of 720p video.
  uint64_t MaxBytes = uint64_t(512) << 20;
};

// Records one negotiation of a peer connection: Record writes the header and then every packet
// handed to WritePacket, from a task of its own, until Close.
class Recorder {
 public:
  // The recording task closes w when it ends. Lines go to log, or straight to the process log.
  Recorder(std::unique_ptr<encoding::wrtc::WriteCloser> w, RecorderSettings settings = {},
           std::optional<opt::Logger> log = std::nullopt);
  // Closes the queue and waits for a task started by Start.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes the recording until the queue is closed and drained, or until an error (a sink
  // error or the size bound), which is logged as "recorder: %v" and returned. At every end the
  // writer is flushed and the destination closed. Runs once; later calls give an error.
  core::Status Record(std::string local, std::string remote);
  // Runs Record in a task owned by this recorder; the recording starts at this call.
  void Start(std::string local, std::string remote);

  // Queues a copy of the packet without ever waiting: with the queue full the packet is
  // dropped and counted, and once the recording has ended it is ignored. False when it was
  // not queued.
  bool WritePacket(const encoding::wrtc::Packet& p);

  // Ends the queue without waiting; the task writes what was queued before and finishes.
  // Idempotent.
  void Close();
  // Waits for the task started by Start.
  void Wait();

  // Arrival times of the first and the latest packet handed in (zero before any).
  rtp::WallTime StartTime() const;
  rtp::WallTime LastTime() const;
  uint64_t Dropped() const { return dropped_.load(); }
  // True once the recording task has ended.
  bool Ended() const { return ended_.load(); }

 private:
  // A packet packed at hand-in: the caller's packet refers into a datagram it will reuse.
  struct queued {
    bool Remote = false;
    rtp::WallTime LocalTime{};
    std::vector<uint8_t> Body;
  };

  void logf(const std::string& message) const;
  core::Status record(rtp::WallTime start, std::string local, std::string remote);
  core::Status run(encoding::wrtc::Writer& wr, rtp::WallTime start, std::string local, std::string remote);

  std::unique_ptr<encoding::wrtc::WriteCloser> w_;  // used by the recording task only
  const RecorderSettings settings_;
  const std::optional<opt::Logger> log_;
  core::Channel<queued> ch_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> dropped_{0};
  mutable std::shared_mutex mu_;
  rtp::WallTime start_{};  // guarded by mu_
  rtp::WallTime last_{};   // guarded by mu_
  std::jthread task_;      // set by Start, joined by Wait
  std::mutex taskMu_;      // guards task_
};

struct FileRecorderSettings {
  std::string Dir;  // where recordings go (beside the log)
  RecorderSettings Recorder;
};

// Makes a recorder per negotiation: the application hands this to a peer connection as its
// recorder hook. Each call creates "<Dir>/wrtc-<UTC time>-<id>.wrtc"; when the file cannot be
// made the error is logged and there is no recorder.
using NewRecorderFunc = std::function<std::shared_ptr<Recorder>(std::string_view id)>;
NewRecorderFunc FileRecorders(FileRecorderSettings settings);

// The application's hook from its settings: file recorders in dir (the log's directory) bounded
// to maxBytes when enabled, no hook (an empty function) otherwise.
NewRecorderFunc RecorderHook(bool enabled, std::string dir, uint64_t maxBytes);

// The file name of a recording started at t for the peer connection id.
std::string RecordingName(rtp::WallTime t, std::string_view id);

}  // namespace rtclib::rtc
