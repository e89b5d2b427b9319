// tavrinmiddle-custom: placeholder until the start-up is written.
int main() { return 1; }
