// This build's label and the product's download page (build-time settings).
export const BUILD = "0.2.253-b8d4a219";
export const DOWNLOAD_PAGE = "https://mivo.app/download";
