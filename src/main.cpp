// Program entry. Replaced by the full process entry and supervisor.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
