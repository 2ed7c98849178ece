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

// From now on, blocks of a megabyte and more (pictures, a decoder's picture pools, a loop's
// grabbed pictures) are mapped on their own and go back to the system when freed. By
// default the allocator raises that limit to the largest block ever freed, so after the
// first picture they all come from the arena of the thread that asked: a loop's decoder,
// grab and send threads are new every pass, and what each left free in its arena stayed
// resident until a trim, so the resident size swung by a tenth from pass to pass while the
// bytes in use stayed flat. Process-wide; the first call sets it.
void map_large_blocks_apart();

}  // namespace vorn::engine
