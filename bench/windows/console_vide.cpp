// A console program that does nothing: what starting a Windows program costs
// under Wine before the program itself does anything.
int main()
{
    return 0;
}
