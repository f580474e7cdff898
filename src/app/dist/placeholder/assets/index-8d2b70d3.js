// Stands in for the dashboard bundle until the real dashboard build replaces this directory.
const root = document.getElementById("root");
if (root) {
  root.textContent = "Corvane is running. The web dashboard is not part of this build.";
}
