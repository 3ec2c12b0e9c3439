// Encoded wire frames shared by every connection that sends them. The core's fan-out encodes a
// message once into a pooled frame and hands each receiver a counted reference; the frame goes
// back to its pool when the last write that used it is done, so steady-state relaying allocates
// nothing per event. References may be released on any loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrova::relay {

class FramePool;

struct SharedFrame {
  std::vector<std::uint8_t> bytes;  // one or more whole wire frames
  std::atomic<std::uint32_t> refs{0};
  FramePool* pool = nullptr;
  SharedFrame* next = nullptr;  // while free
};

class FrameRef {
 public:
  FrameRef() = default;
  FrameRef(const FrameRef& other) : frame_(other.frame_) { AddRef(); }
  FrameRef(FrameRef&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
  FrameRef& operator=(const FrameRef& other) {
    FrameRef copy(other);
    std::swap(frame_, copy.frame_);
    return *this;
  }
  FrameRef& operator=(FrameRef&& other) noexcept {
    FrameRef taken(std::move(other));
    std::swap(frame_, taken.frame_);
    return *this;
  }
  ~FrameRef() { Release(); }

  explicit operator bool() const { return frame_ != nullptr; }
  std::span<const std::uint8_t> bytes() const { return frame_->bytes; }
  std::size_t size() const { return frame_->bytes.size(); }
  // Only while the frame is being filled, before any copy of the reference was handed out.
  std::vector<std::uint8_t>& writable() { return frame_->bytes; }
  const SharedFrame* get() const { return frame_; }

 private:
  friend class FramePool;
  explicit FrameRef(SharedFrame* frame) : frame_(frame) { AddRef(); }
  void AddRef() {
    if (frame_) frame_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release();

  SharedFrame* frame_ = nullptr;
};

class FramePool {
 public:
  // Frames that grew beyond `keepCapacity` (a large room list) are freed instead of kept.
  explicit FramePool(std::size_t keepCapacity = 64 * 1024) : keepCapacity_(keepCapacity) {}
  // Every reference must be gone by then.
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // An empty frame (its buffer keeps the capacity it had). Owner's thread only.
  FrameRef Acquire();
  // Frames ever created; flat in steady state.
  std::size_t Created() const { return created_; }

 private:
  friend class FrameRef;
  // Any thread.
  void Recycle(SharedFrame* frame);

  std::size_t keepCapacity_;
  std::size_t created_ = 0;
  SharedFrame* free_ = nullptr;                  // owner's thread only
  std::atomic<SharedFrame*> returned_{nullptr};  // pushed by every thread, taken whole by the owner
};

inline void FrameRef::Release() {
  if (frame_ && frame_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    frame_->pool->Recycle(frame_);
  frame_ = nullptr;
}

}  // namespace kestrova::relay
