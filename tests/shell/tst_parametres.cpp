// Empty entry point: the program does nothing and returns status zero.
int main(){}
