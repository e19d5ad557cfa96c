// Imports ShipProbe from ship_probe_dll.dll, so that the shipping check has a DLL to look for.
extern "C" __declspec(dllimport) int ShipProbe();

int main() {
  return ShipProbe() == 7 ? 0 : 1;
}
