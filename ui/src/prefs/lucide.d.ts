declare module "lucide-static/dist/esm/icons/*.js" {
    const svg: string;
    export default svg;
}
