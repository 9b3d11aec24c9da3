#pragma once
// The service's own opens when descriptors run out. Client connections may
// hold most of the process's descriptors; the HTTP server keeps a reserve for
// the service's own work, and installs a relief that ends idle client
// connections when an open of the service's own (the database, a file, a pipe,
// a child) fails for want of descriptors all the same. The opens below ask for
// that relief and try once more before they report the failure.

#include <dirent.h>
#include <sys/types.h>

#include <functional>

namespace platform {

// True for the errno of a failure that freeing descriptors can cure: EMFILE
// (this process's limit) and ENFILE (the system's).
bool IsDescriptorShortage(int errnum);

// Frees descriptors that others hold for the service's own work and waits
// briefly until they are given back; true when it freed any. Called from any
// thread, with the gate held or not. The database calls it inside its own open,
// holding its connection's and the store's turns: the relief must wait for
// none of those. It logs, so an open made under the logger's lock must not ask
// for it.
using DescriptorRelief = std::function<bool()>;

// Installs a relief for the length of its scope and puts the previous one back
// at its end. The HTTP server installs one while it serves.
class ScopedDescriptorRelief {
 public:
  explicit ScopedDescriptorRelief(DescriptorRelief relief);
  ~ScopedDescriptorRelief();
  ScopedDescriptorRelief(const ScopedDescriptorRelief&) = delete;
  ScopedDescriptorRelief& operator=(const ScopedDescriptorRelief&) = delete;

 private:
  DescriptorRelief previous_;
};

// Runs the installed relief; false when there is none or it freed nothing.
// Gives the gate up while it waits. Call it without another lock held.
bool RelieveDescriptorShortage();

// Runs `attempt`, which returns 0 or the errno of its failure. After a
// failure for want of descriptors it asks for relief and, when some were
// freed, runs `attempt` once more. Returns the last attempt's result.
template <class Attempt>
int RetryAfterRelief(Attempt&& attempt) {
  int err = attempt();
  if (!IsDescriptorShortage(err) || !RelieveDescriptorShortage()) return err;
  return attempt();
}

// ::open with the relief above: the descriptor, or -1 with errno set. EINTR is
// not retried (callers open no FIFO for writing).
int OpenFd(const char* path, int flags, mode_t mode = 0);

// ::opendir with the relief above: the stream, or nullptr with errno set.
DIR* OpenDir(const char* path);

}  // namespace platform
