#pragma once

namespace qev {

// Processor time in seconds, for costs measured on a machine that may be busy: unlike the wall
// clock, it leaves out the time spent waiting for a core. Only differences mean anything.

// The calling thread's processor time.
double threadCpuSeconds();

// The whole process's processor time, every thread included.
double processCpuSeconds();

}  // namespace qev
