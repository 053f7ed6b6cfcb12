// Entry point of the CoAP agent (start-up sequence being built).
int main() { return 0; }
