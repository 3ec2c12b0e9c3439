// The frame pool's free lists: a private one for the owning loop and a lock-free stack that other
// loops push returned frames onto; the owner takes that stack whole, so no pop races another.
#include "server/relay/frame_pool.h"

namespace kestrova::relay {

namespace {

void DeleteList(SharedFrame* frame) {
  while (frame) delete std::exchange(frame, frame->next);
}

}  // namespace

FramePool::~FramePool() {
  DeleteList(free_);
  DeleteList(returned_.exchange(nullptr, std::memory_order_acquire));
}

FrameRef FramePool::Acquire() {
  if (!free_) free_ = returned_.exchange(nullptr, std::memory_order_acquire);
  SharedFrame* frame = free_;
  if (frame) {
    free_ = frame->next;
    frame->next = nullptr;
    frame->bytes.clear();
  } else {
    frame = new SharedFrame;
    frame->pool = this;
    ++created_;
  }
  return FrameRef(frame);
}

void FramePool::Recycle(SharedFrame* frame) {
  if (frame->bytes.capacity() > keepCapacity_) {
    delete frame;
    return;
  }
  frame->next = returned_.load(std::memory_order_relaxed);
  while (!returned_.compare_exchange_weak(frame->next, frame, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

}  // namespace kestrova::relay
