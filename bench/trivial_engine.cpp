// The smallest Claude Code stand-in: a program that ends at once. Timing it directly and through
// launcher mode shows what launcher mode adds to every engine start.
int main() {
  return 0;
}
