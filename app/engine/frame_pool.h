#pragma once
// Picture buffers used again. Pictures are the program's largest allocations and come and go
// thirty times a second on an output; freed and taken again from the allocator they leave its
// arenas fragmented, and a program that plays for hours keeps growing. A buffer handed back
// here serves the next picture of the same size instead.
#include <cstddef>

#include "engine/nv12.h"

namespace vorn::engine {

// A buffer of `size` bytes whose contents are left from its last picture.
Nv12Frame take_frame_buffer(size_t size);

// Keeps the buffer for a later take (a few are kept; the rest are freed). Empty ones are dropped.
void recycle_frame_buffer(Nv12Frame&& frame);

// Buffers kept now (for tests).
size_t spare_frame_buffers();

}  // namespace vorn::engine
