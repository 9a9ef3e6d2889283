// The shell's global API script: window.__MIVO__ with its modules.
import { install_shell_global, type GlobalHost } from "../api";

install_shell_global(window as unknown as GlobalHost);
