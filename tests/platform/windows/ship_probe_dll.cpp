// A DLL of our own for the shipping check's test: a program that imports it needs it shipped.
extern "C" __declspec(dllexport) int ShipProbe() {
  return 7;
}
