/*
 * Raises the soft descriptor limit to the hard one and shrinks the default stack of threads made
 * later; either step, if it fails, is passed over silently.
 */
#include "apps/vhfhost/service/Resources.h"

#include <pthread.h>
#include <sys/resource.h>

namespace vhfhost {

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // A limit that cannot be raised leaves the program with the one it has.
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void UseSmallThreadStacks() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented code needs more stack, so sanitizer builds keep the default.
    return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return;
#endif
#endif
    pthread_attr_t attr;
    // Starting from the current defaults changes the stack size alone.
    if (pthread_getattr_default_np(&attr) != 0) {
        return;
    }
    if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) {
        (void)pthread_setattr_default_np(&attr);
    }
    pthread_attr_destroy(&attr);
}

}  // namespace vhfhost
