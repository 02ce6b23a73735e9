// Benchmarks that measure peak memory run each measured part in a forked child, so that one part's heap never
// lifts another's peak. The child fills a plain struct of figures; it comes back through a pipe.
//
//   auto figures = forked_figures(Figures{...start...}, [&](Figures& f) { ...measure into f... });
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

namespace brenvia::bench {

// `measure` runs in a child and fills its figures, starting from `start`; the parent gets them back. Figures
// of their defaults carry `status` 4 when the child could not be started and 5 when its figures did not arrive
// whole; a child that reported success but did not exit cleanly gives its exit status.
template <class Figures, class Measure>
Figures forked_figures(const Figures& start, Measure&& measure) {
  static_assert(std::is_trivially_copyable_v<Figures>);
  auto failed = [](int status) {
    Figures figures{};
    figures.status = status;
    return figures;
  };
  int channel[2];
  if (::pipe(channel) != 0) return failed(4);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return failed(4);
  }
  if (pid == 0) {
    ::close(channel[0]);
    Figures figures = start;
    measure(figures);
    const bool sent = ::write(channel[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  Figures figures{};
  if (::read(channel[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = failed(5);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0 && figures.status == 0) figures.status = status;
  return figures;
}

}  // namespace brenvia::bench
