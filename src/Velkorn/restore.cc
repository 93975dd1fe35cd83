// The restore run body (task_run.h).
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

void Velkorn::Restore(int64_t, std::string, std::string, std::shared_ptr<CommandQueue>,
                      std::shared_ptr<StateQueue> state, std::stop_token stop) {
  if (state) state->Send(RunFailed, stop);
}

}  // namespace korvald::velkorn
