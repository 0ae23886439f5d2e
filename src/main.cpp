// The service's entry.
int main() { return 0; }
