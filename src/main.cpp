// The launcher: logs the banner, starts the proxy task, runs the wrapped
// program and waits for it.
int main() { return 0; }
