// qcreport: reports on a station's record store.
int main() { return 0; }
