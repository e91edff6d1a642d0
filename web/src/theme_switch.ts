export function switchTheme() {
  const next = document.documentElement.dataset.theme === "light" ? "dark" : "light";
  document.documentElement.dataset.theme = next;
  try {
    window.localStorage.setItem("kyv-theme", next);
  } catch (e) {
    // a browser without storage keeps the theme for this page only
  }
}
