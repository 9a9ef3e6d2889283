// The preferences module: dictation and offer preferences, trigger labels, icons and display functions.
export * from "./settings";
export * from "./markdown";
export * from "./display";
export * from "./icons";
export * from "./orb";
