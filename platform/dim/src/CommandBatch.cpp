// A command's batch of deliveries (DimCommand::batchHandler): the selected one's bytes and route
// live in the command's own fields, where getData() and answer() read them, the others beside.
#include <string>
#include <utility>

#include "Guard.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"

void DimCommand::setBatchLimit(std::size_t most) {
  if (most == 0 || most > kMostBatched) {
    throw dim::ConfigError("command '" + name_ + "': a batch limit of " + std::to_string(most) +
                           " (from 1 to " + std::to_string(kMostBatched) + ")");
  }
  batchLimit_ = most;
}

void DimCommand::batchHandler() {
  // One delivery's failure is its own: the rest of the batch is still handled.
  const std::string what = "the handler of command '" + name_ + "'";
  for (std::size_t i = 0; i < batchSize(); ++i) {
    selectCommand(i);
    dim::detail::guarded(what.c_str(), "the batch's next command is taken",
                         [&] { commandHandler(); });
  }
}

void DimCommand::selectCommand(std::size_t i) {
  if (i >= batchSize()) {
    throw dim::Error("command '" + name_ + "': no delivery " + std::to_string(i) +
                     " in a batch of " + std::to_string(batchSize()));
  }
  if (batch_.empty() || i == selected_) return;
  auto swapWith = [this](Delivery& d) {
    std::swap(data_, d.data);
    std::swap(sender_, d.sender);
    std::swap(replyTopic_, d.replyTopic);
    std::swap(correlation_, d.correlation);
  };
  swapWith(batch_[selected_]);  // puts the selected one back
  swapWith(batch_[i]);
  selected_ = i;
}
