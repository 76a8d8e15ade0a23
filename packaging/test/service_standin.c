/*
 * Stand-in for kestrom.exe in the package tests under Wine: a minimal Windows
 * service with the agent's command-line shape, so the installer's service
 * tables and custom actions are exercised on their own.
 *
 *   (no argument)        runs as the service: reports running, stops on request
 *   install ..., uninstall
 *                        what the installer runs; recorded and answered with 0,
 *                        or 1 when an argument is "--token=refuse" (a failed
 *                        enrollment); an "install" with a token writes the
 *                        token to creds.dat beside the executable, as an
 *                        enrollment replaces the credentials
 *
 * Every call appends one line to C:\standin-calls.log: the arguments, or
 * "service running" / "service stopped". The lines are written before the
 * service reports the new state, so a test that waited for the state reads
 * them.
 */
#include <windows.h>
#include <wchar.h>

static SERVICE_STATUS_HANDLE status_handle;
static HANDLE stop_event;

static void record(const wchar_t* line) {
  HANDLE f = CreateFileW(L"C:\\standin-calls.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  char buf[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, buf, (int)sizeof(buf) - 2, NULL, NULL);
  if (n > 0) {
    buf[n - 1] = '\n';
    DWORD written;
    WriteFile(f, buf, (DWORD)n, &written, NULL);
  }
  CloseHandle(f);
}

/* Writes the token to creds.dat in the executable's folder. */
static void enroll(const wchar_t* token) {
  wchar_t path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  wchar_t* sep = wcsrchr(path, L'\\');
  if (!sep) return;
  wcscpy(sep + 1, L"creds.dat");
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  char buf[1024];
  int len = WideCharToMultiByte(CP_UTF8, 0, token, -1, buf, (int)sizeof(buf), NULL, NULL);
  DWORD written;
  if (len > 1) WriteFile(f, buf, (DWORD)(len - 1), &written, NULL);
  CloseHandle(f);
}

static void report(DWORD state) {
  SERVICE_STATUS st = {0};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(status_handle, &st);
}

static DWORD WINAPI handler(DWORD control, DWORD type, LPVOID data, LPVOID ctx) {
  (void)type, (void)data, (void)ctx;
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    SetEvent(stop_event);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

static void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  (void)argc, (void)argv;
  status_handle = RegisterServiceCtrlHandlerExW(L"BrakmorKestrom", handler, NULL);
  if (!status_handle) return;
  stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
  record(L"service running");
  report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event, INFINITE);
  record(L"service stopped");
  report(SERVICE_STOPPED);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    SERVICE_TABLE_ENTRYW table[] = {{(LPWSTR)L"BrakmorKestrom", service_main}, {NULL, NULL}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  wchar_t line[2048] = L"";
  int refuse = 0;
  for (int i = 1; i < argc; i++) {
    if (i > 1) wcsncat(line, L" ", 2047 - wcslen(line));
    wcsncat(line, argv[i], 2047 - wcslen(line));
    if (wcscmp(argv[i], L"--token=refuse") == 0) refuse = 1;
  }
  record(line);
  if (!refuse && wcscmp(argv[1], L"install") == 0) {
    for (int i = 2; i < argc; i++) {
      if (wcsncmp(argv[i], L"--token=", 8) == 0 && argv[i][8] != L'\0') enroll(argv[i] + 8);
    }
  }
  return refuse;
}
