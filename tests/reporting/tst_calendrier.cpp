// An empty program: main runs nothing and ends with status zero.
int main(){}
