// The engine's threads. oneDNN runs convolutions and matrix products on OpenMP, whose runtime
// (libgomp) starts one worker per core for its first parallel region and keeps them spinning
// between regions; on a machine whose cores are busy (during a call) those spinning workers starve
// each other and the scan takes many times longer. With one thread oneDNN opens no parallel region
// at all: no worker is started, so nothing spins or waits.
#include <oneapi/dnnl/dnnl_config.h>

#include "capture/scan/engine/engine.hpp"

#if DNNL_CPU_THREADING_RUNTIME != DNNL_RUNTIME_OMP
#error "the engine's thread setting is written for oneDNN on OpenMP"
#endif

// The OpenMP runtime's own interface (omp.h is not on every compiler's path; these are its
// declarations).
extern "C" {
void omp_set_num_threads(int);
void omp_set_dynamic(int);
}

namespace mivo::engine {

void use_one_thread() {
    omp_set_dynamic(0);
    omp_set_num_threads(1);
}

}  // namespace mivo::engine
