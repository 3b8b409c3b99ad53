#pragma once

namespace qev {

// Hands the memory the allocator holds free back to the system. Pictures are big, and those
// freed on many threads stay in each thread's heap, between blocks still in use, for the life
// of the process: without this, a call or a recording that ended would keep its peak. Any
// thread; it walks every heap, so it is for the end of something, not for every frame.
void returnFreeMemory();

// The same a few seconds from now, on the main thread, once what is ending has let go of its
// pictures. Without a Qt application nothing happens.
void returnFreeMemorySoon();

}  // namespace qev
