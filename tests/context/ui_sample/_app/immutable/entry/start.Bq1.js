export const start = () => document.getElementById("app");
