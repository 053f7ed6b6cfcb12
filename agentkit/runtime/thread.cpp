/*
 * Sets thread names, cut because Linux takes 16 bytes with the closing zero and refuses longer
 * ones.
 */
#include "agentkit/runtime/thread.h"

#include <pthread.h>

#include <string>

namespace agentkit::runtime {

void SetCurrentThreadName(std::string_view name) {
  std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace agentkit::runtime
