// An empty program whose main returns zero without running anything.
int main(){}
