// Stand-in for the control library tried before QbridgeAx: notes each load in $QBRIDGE_ATL70_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
__attribute__((constructor)) void noteLoad() {
  const char* log = std::getenv("QBRIDGE_ATL70_LOG");
  if (!log || !*log) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char line[] = "loaded\n";
  (void)!write(fd, line, std::strlen(line));
  close(fd);
}
}  // namespace
