// The far end of the keystroke round-trip benchmark: puts its terminal into
// raw mode, says "R", then sends every byte straight back until it reads 'q'.
#include <termios.h>
#include <unistd.h>

int main() {
  termios saved{}, raw{};
  if (::tcgetattr(0, &saved) != 0) return 1;
  raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  if (::write(1, "R", 1) != 1) return 1;
  char c;
  while (::read(0, &c, 1) == 1 && c != 'q') {
    if (::write(1, &c, 1) != 1) break;
  }
  ::tcsetattr(0, TCSANOW, &saved);
  return 0;
}
