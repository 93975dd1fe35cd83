// The backup run body (task_run.h).
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

void Velkorn::Backup(int64_t, std::string, std::string, int64_t, int64_t, std::vector<SeriesT>,
                     std::shared_ptr<CommandQueue>, std::shared_ptr<StateQueue> state,
                     std::shared_ptr<TimeQueue>, std::stop_token) {
  if (state) state->TrySend(RunFailed);
}

}  // namespace korvald::velkorn
