import Root from './card.svelte';
import Content from './card-content.svelte';
import Description from './card-description.svelte';
import Footer from './card-footer.svelte';
import Header from './card-header.svelte';
import Title from './card-title.svelte';

export {
  Root, Content, Description, Footer, Header, Title,
  Root as Card, Content as CardContent, Description as CardDescription, Footer as CardFooter,
  Header as CardHeader, Title as CardTitle,
};
